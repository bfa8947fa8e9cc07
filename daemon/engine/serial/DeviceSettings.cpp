#include "engine/serial/DeviceSettings.h"

#include "engine/serial/BaudRates.h"

namespace kovrel {

SerialSettings device_settings(const termios& settings) {
    SerialSettings result;
    result.baud_rate = baud_rate_for_speed(cfgetospeed(&settings)).value_or(0);

    const tcflag_t size = settings.c_cflag & CSIZE;
    result.data_bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;

    const tcflag_t c = settings.c_cflag;
    if (!(c & PARENB)) {
        result.parity = kParityNone;
    } else if (c & CMSPAR) {
        result.parity = (c & PARODD) ? kParityMark : kParitySpace;
    } else {
        result.parity = (c & PARODD) ? kParityOdd : kParityEven;
    }

    if (!(c & CSTOPB)) {
        result.stop_bits = kStopBitsOne;
    } else {
        result.stop_bits = size == CS5 ? kStopBitsOneAndHalf : kStopBitsTwo;
    }

    if (settings.c_iflag & (IXON | IXOFF)) {
        result.flow_control = kFlowSoftware;
    } else if (c & CRTSCTS) {
        result.flow_control = kFlowHardware;
    } else {
        result.flow_control = kFlowNone;
    }
    return result;
}

}  // namespace kovrel
