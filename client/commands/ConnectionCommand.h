#pragma once

#include <string>

#include "client/AccessRule.h"
#include "client/Command.h"
#include "client/Globals.h"
#include "client/SerialSettings.h"
#include "client/options/OptionAdders.h"

namespace cli {

// A command about one connection (`show`, `add`, `set`) with its sections.
// Form selects whether the section options take values (EditOption) or are
// flags that select what to print (ShowOption); both forms have the same
// options in the same order, except the value form's -4, -6 and -C.
template <typename Form>
class ConnectionCommand : public Command {
public:
    class SerialMode : public Command {
    public:
        explicit SerialMode(CLI::App* parent)
            : Command(parent, kSettingsGroup, "serial", "Serial port options"),
              baudrate(Form::BaudRate(app_, "-b,--baudrate,--baud-rate", "Baud rate")),
              databits(Form::Ranged(app_, "-c,-d,--char-size,--charsize,--data-bits,--databits",
                                    "Character size (data bits count)", 5, 8, "5..8")),
              parity(Form::Choice(app_, "-p,--parity", "Parity bit", word_list(kParityNames))),
              stopbits(Form::Choice(app_, "-s,--stop-bits,--stopbits", "Number of stop bits",
                                    word_list(kStopBitsNames))),
              flowcontrol(Form::Choice(app_, "-f,--flow-control,--flowcontrol", "Flow control",
                                       word_list(kFlowControlNames))) {}

        CLI::Option* const baudrate;
        CLI::Option* const databits;
        CLI::Option* const parity;
        CLI::Option* const stopbits;
        CLI::Option* const flowcontrol;
    };

    class Packets : public Command {
    public:
        explicit Packets(CLI::App* parent)
            : Command(parent, kSettingsGroup, "packets", "How to split data into packets"),
              pause(Form::Milliseconds(app_, "-p,--pause", "Add a pause between packets")),
              wait(Form::Milliseconds(app_, "-w,--wait",
                                      "Wait for specified amount of time before sending data")),
              block(
                  Form::Number(app_, "-b,--block", "Send data when the block reaches certain size", "bytes")),
              character(Form::Ranged(app_, "-c,--char",
                                     "Send data after receiving character with specified code", 0, 255,
                                     "0..255")) {
            if constexpr (Form::kTakesValues) {
                no_char = app_->add_flag("-C,--no-char", "Unset --char");
                no_char->excludes(character);
                character->excludes(no_char);
            }
        }

        CLI::Option* const pause;
        CLI::Option* const wait;
        CLI::Option* const block;
        CLI::Option* const character;    // -c/--char
        CLI::Option* no_char = nullptr;  // -C/--no-char (value form only)
    };

    // Options shared by the mode sections; a null help text means the mode
    // has no such option.
    class ModeCommand : public Command {
    public:
        ModeCommand(CLI::App* parent, const char* name, const char* description, const char* local_help,
                    const char* remote_help)
            : Command(parent, kSettingsGroup, name, description),
              outgoing(Form::Peers(app_, "-o,--outgoing", "peers to send data to")),
              incoming(Form::Peers(app_, "-i,--incoming", "peers to receive data from")) {
            if (local_help != nullptr) {
                local = Form::Ranged(app_, "-l,--local", local_help, 1, 65535, "1..65535");
                if constexpr (Form::kTakesValues) {
                    ipv4 = app_->add_flag("-4", "Force IPv4 for local port")->needs(local);
                    ipv6 = app_->add_flag("-6", "Force IPv6 for local port")->needs(local);
                    ipv4->excludes(ipv6);
                }
            }
            if (remote_help != nullptr) {
                remote = Form::Remotes(app_, "-r,--remote", remote_help);
                if constexpr (Form::kTakesValues) {
                    remote->type_name("address:port");
                }
            }
        }

        CLI::Option* const outgoing;
        CLI::Option* const incoming;
        CLI::Option* local = nullptr;   // -l/--local
        CLI::Option* ipv4 = nullptr;    // -4 (value form only)
        CLI::Option* ipv6 = nullptr;    // -6 (value form only)
        CLI::Option* remote = nullptr;  // -r/--remote
    };

    class Udp : public ModeCommand {
    public:
        explicit Udp(CLI::App* parent)
            : ModeCommand(parent, "udp", "UDP connection options", "Local port to receive data on",
                          "Remote endpoint to send data to") {}
    };

    // The TCP modes; each may carry `keepalive` and `telnet` subsections.
    class TcpCommand : public ModeCommand {
    public:
        class KeepAlive : public Command {
        public:
            explicit KeepAlive(CLI::App* parent)
                : Command(parent, kSettingsGroup, "keepalive", "Keepalive settings"),
                  idle(Form::Seconds(app_, "-i,--idle", "Idle timeout before sending probes (TCP_KEEPIDLE)")),
                  interval(
                      Form::Seconds(app_, "-I,--interval", "Time interval between probes (TCP_KEEPINTVL)")),
                  count(Form::Ranged(app_, "-c,--count", "Probes count (TCP_KEEPCNT)", 1, 255, nullptr)),
                  enabled(Form::Enable(app_, "-e,--enable,--enabled", "Enable keepalive probes")) {}

            CLI::Option* const idle;
            CLI::Option* const interval;
            CLI::Option* const count;
            CLI::Option* const enabled;
        };

        class Lines : public Command {
        public:
            using Command::Command;
        };

        class Telnet : public Lines {
        public:
            explicit Telnet(CLI::App* parent)
                : Lines(parent, kSettingsGroup, "telnet", "Telnet preferences"),
                  enabled(Form::Enable(this->app_, "-e,--enable,--enabled", "Use Telnet protocol")),
                  poll(Form::Milliseconds(this->app_, "-p,--poll", "Time interval to poll signal lines")) {}

            CLI::Option* const enabled;
            CLI::Option* const poll;
        };

        TcpCommand(CLI::App* parent, const char* name, const char* description, const char* local_help,
                   const char* remote_help)
            : ModeCommand(parent, name, description, local_help, remote_help),
              keepalive(this->app_),
              telnet(this->app_),
              password(Form::Value(
                  this->app_, "-p,--password",
                  Form::kTakesValues ? "Password; - reads one line from standard input" : "Password")),
              encrypt(Form::Negatable(this->app_, "-e,--encrypt", "Encrypt data transferred")),
              ondemand(Form::Negatable(
                  this->app_, "-d,--ondemand",
                  "Open real port (or create virtual one) only when there are active connections")),
              nagle(Form::Negatable(this->app_, "-n,--nagle", "Enable Nagle's algorithm")) {
            this->app_->require_subcommand(0, 0);
        }

        KeepAlive keepalive;
        Telnet telnet;
        CLI::Option* const password;
        CLI::Option* const encrypt;
        CLI::Option* const ondemand;
        CLI::Option* const nagle;
    };

    class Client : public TcpCommand {
    public:
        explicit Client(CLI::App* parent)
            : TcpCommand(parent, "client", "Client connection options", nullptr,
                         "Server endpoint to connect to"),
              reconnect(Form::Milliseconds(this->app_, "-R,--reconnect", "Reconnect timeout")) {}

        CLI::Option* const reconnect;  // -R/--reconnect
    };

    class Server : public TcpCommand {
    public:
        explicit Server(CLI::App* parent)
            : TcpCommand(parent, "server", "Server connection options", "Local port to accept connection on",
                         nullptr),
              max(Form::Number(this->app_, "-m,--max", "Maximum allowed number of connections", "count")) {}

        CLI::Option* const max;  // -m/--max
    };

    ConnectionCommand(CLI::App* parent, const char* command_name, const char* description)
        : Command(parent, kManageGroup, command_name, description),
          serial(app_),
          packets(app_),
          udp(app_),
          client(app_),
          server(app_) {
        // Any number of sections; the root's limit of one command is inherited otherwise.
        app_->require_subcommand(0, 0);
    }

    std::string name;             // the connection's name (its serial port path)
    CLI::Option* type = nullptr;  // -t/--type of `show`; null in the value form
    SerialMode serial;
    Packets packets;
    Udp udp;
    Client client;
    Server server;
};

}  // namespace cli
