#pragma once
// The baud rates kovreld can put on a port, in ascending order: the one list
// that the daemon's termios table is made from and that kovrelcli checks a
// speed against before it sends it. There is deliberately no entry between
// 1152000 and 2000000 nor between 2000000 and 3000000. 0 hangs the line up.
//
// KOVREL_BAUD_RATES(X) expands X(rate) for each rate, as a bare decimal
// number, so that the daemon can paste it onto a termios name (B##rate).

#define KOVREL_BAUD_RATES(X) \
    X(0)                     \
    X(50)                    \
    X(75)                    \
    X(110)                   \
    X(134)                   \
    X(150)                   \
    X(200)                   \
    X(300)                   \
    X(600)                   \
    X(1200)                  \
    X(1800)                  \
    X(2400)                  \
    X(4800)                  \
    X(9600)                  \
    X(19200)                 \
    X(38400)                 \
    X(57600)                 \
    X(115200)                \
    X(230400)                \
    X(460800)                \
    X(500000)                \
    X(576000)                \
    X(921600)                \
    X(1000000)               \
    X(1152000)               \
    X(2000000)               \
    X(3000000)               \
    X(3500000)               \
    X(4000000)
