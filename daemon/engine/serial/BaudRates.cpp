#include "engine/serial/BaudRates.h"

#include <utility>

#include "kovrel/BaudRateList.h"

namespace kovrel {
namespace {

// Each rate of the shared list with its termios speed constant.
#define KOVREL_SPEED_ENTRY(rate) {rate, B##rate},
constexpr std::pair<uint32_t, speed_t> kRates[] = {KOVREL_BAUD_RATES(KOVREL_SPEED_ENTRY)};
#undef KOVREL_SPEED_ENTRY

}  // namespace

std::optional<speed_t> speed_for_baud_rate(uint32_t rate) {
    for (const auto& [known, speed] : kRates)
        if (known == rate) return speed;
    return std::nullopt;
}

std::optional<uint32_t> baud_rate_for_speed(speed_t speed) {
    for (const auto& [rate, known] : kRates)
        if (known == speed) return rate;
    return std::nullopt;
}

}  // namespace kovrel
