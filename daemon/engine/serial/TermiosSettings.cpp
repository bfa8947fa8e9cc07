#include "engine/serial/TermiosSettings.h"

#include "engine/params/ConnectionParams.h"
#include "engine/serial/BaudRates.h"

namespace kovrel {

bool set_baud_rate(termios& settings, uint32_t rate) {
    const auto speed = speed_for_baud_rate(rate);
    return speed && cfsetspeed(&settings, *speed) == 0;
}

void set_char_size(termios& settings, uint32_t data_bits) {
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    switch (data_bits) {
        case 6:
            settings.c_cflag |= CS6;
            break;
        case 7:
            settings.c_cflag |= CS7;
            break;
        case 8:
            settings.c_cflag |= CS8;
            break;
        default:
            settings.c_cflag |= CS5;
            break;
    }
}

void set_parity(termios& settings, int parity) {
    settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
    if (parity == kParityNone) {
        settings.c_iflag |= IGNPAR;
        return;
    }
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | PARMRK);
    settings.c_iflag |= INPCK;
    switch (parity) {
        case kParityOdd:
            settings.c_cflag |= PARENB | PARODD;
            break;
        case kParityEven:
            settings.c_cflag |= PARENB;
            break;
        case kParityMark:
            settings.c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case kParitySpace:
            settings.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
}

void set_stop_bits(termios& settings, int stop_bits) {
    if (stop_bits == kStopBitsOne) settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    if (stop_bits == kStopBitsOneAndHalf || stop_bits == kStopBitsTwo) settings.c_cflag |= CSTOPB;
}

void set_flow_control(termios& settings, int flow_control) {
    switch (flow_control) {
        case kFlowNone:
            settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
            settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
            break;
        case kFlowSoftware:
            settings.c_iflag |= IXON | IXOFF;
            settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
            break;
        case kFlowHardware:
            settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
            settings.c_cflag |= CRTSCTS;
            break;
        default:
            break;
    }
}

}  // namespace kovrel
