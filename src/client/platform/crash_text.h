/*
 * Gathers characters in a 4096-byte array, turning numbers and times into text by plain
 * arithmetic. Every addition is bounds-checked: once the array is full, further characters are
 * dropped without notice, so a record can be cut short but not overrun. No terminator is added; a
 * caller that needs a C string adds its own NUL.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// Text for a crash record, built in a fixed buffer: no allocation, no locale, no stdio, so it
// may run inside a signal handler or an exception filter.
namespace client::platform {

class CrashText {
  public:
    void add(const char* text) noexcept {
        while (*text && size_ < sizeof buffer_) buffer_[size_++] = *text++;
    }
    void add_char(char c) noexcept {
        if (size_ < sizeof buffer_) buffer_[size_++] = c;
    }
    void add_decimal(std::uint64_t value) noexcept {
        // Filled last digit first and then read backwards; the largest 64-bit value has 20 digits.
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) add_char(digits[--n]);
    }
    void add_padded(std::uint64_t value, int width) noexcept {
        // 45 at width 4 is below 1000 and 100, so two zeros go first: 0045. 0 at width 2 gives 00,
        // and a value wider than `width` is written whole.
        std::uint64_t limit = 1;
        for (int i = 1; i < width; ++i) limit *= 10;
        for (; limit > 1 && value < limit; limit /= 10) add_char('0');
        add_decimal(value);
    }
    void add_hex(std::uint64_t value) noexcept {
        add("0x");
        bool started = false;
        for (int shift = 60; shift >= 0; shift -= 4) {
            const unsigned digit = static_cast<unsigned>(value >> shift) & 0xf;
            // Leading zeros are skipped but the last digit is not, so 0 gives 0x0.
            if (digit == 0 && !started && shift != 0) continue;
            started = true;
            add_char("0123456789abcdef"[digit]);
        }
    }
    // Seconds since 1970 as an ISO 8601 UTC time (days-to-civil by integer arithmetic).
    void add_utc(std::uint64_t seconds) noexcept {
        const std::int64_t days = static_cast<std::int64_t>(seconds / 86400);
        const std::uint64_t rest = seconds % 86400;
        // Years are counted from 1 March, so a leap day falls last. For 1700000000: days 19675, z
        // 739143, era 5, doe 8658, yoe 23, doy 258, mp 8, hence 2023-11-14; the remaining 80000
        // seconds are 22:13:20.
        const std::int64_t z = days + 719468;
        const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        const std::int64_t doe = z - era * 146097;
        const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const std::int64_t mp = (5 * doy + 2) / 153;
        const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
        const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
        const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
        add_padded(static_cast<std::uint64_t>(year), 4);
        add_char('-');
        add_padded(static_cast<std::uint64_t>(month), 2);
        add_char('-');
        add_padded(static_cast<std::uint64_t>(day), 2);
        add_char('T');
        add_padded(rest / 3600, 2);
        add_char(':');
        add_padded(rest / 60 % 60, 2);
        add_char(':');
        add_padded(rest % 60, 2);
        add_char('Z');
    }
    void clear() noexcept { size_ = 0; }
    const char* data() const noexcept { return buffer_; }
    std::size_t size() const noexcept { return size_; }

  private:
    char buffer_[4096];
    std::size_t size_ = 0;
};

}  // namespace client::platform
