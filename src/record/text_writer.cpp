#include "record/text_writer.h"

void TextWriter::number(unsigned long long value, int min_digits)
{
    char digits[24];
    int used = 0;
    do {
        digits[used++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (used < min_digits) {
        digits[used++] = '0';
    }
    while (used > 0) {
        put(digits[--used]);
    }
}

void TextWriter::signed_number(long long value)
{
    if (value < 0) {
        put('-');
    }
    number(value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value));
}

void TextWriter::seconds(std::uint64_t micros)
{
    number(micros / 1000000U);
    put('.');
    number(micros % 1000000U, 6);
}

// The civil date of a count of days since 1970-01-01, in the proleptic Gregorian calendar, by
// whole eras of 400 years (146097 days); the era's year begins on 1 March, so that the leap day
// is its last.
void TextWriter::utc(std::uint64_t wall_us)
{
    const std::uint64_t seconds_total = wall_us / 1000000U;
    const std::uint64_t days = seconds_total / 86400U + 719468U;  // since 0000-03-01
    const std::uint64_t of_day = seconds_total % 86400U;
    const std::uint64_t era = days / 146097U;
    const std::uint64_t day_of_era = days - era * 146097U;
    const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460U + day_of_era / 36524U - day_of_era / 146096U) / 365U;
    const std::uint64_t day_of_year = day_of_era - (365U * year_of_era + year_of_era / 4U - year_of_era / 100U);
    const std::uint64_t month_index = (5U * day_of_year + 2U) / 153U;  // 0: March
    const std::uint64_t day = day_of_year - (153U * month_index + 2U) / 5U + 1U;
    const std::uint64_t month = month_index < 10U ? month_index + 3U : month_index - 9U;
    const std::uint64_t year = year_of_era + era * 400U + (month <= 2U ? 1U : 0U);
    number(year, 4);
    put('-');
    number(month, 2);
    put('-');
    number(day, 2);
    put('T');
    number(of_day / 3600U, 2);
    put(':');
    number(of_day / 60U % 60U, 2);
    put(':');
    number(of_day % 60U, 2);
    put('.');
    number(wall_us % 1000000U, 6);
    put('Z');
}

void TextWriter::address(std::uint32_t a)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        number((a >> shift) & 0xFFU);
        if (shift != 0) {
            put('.');
        }
    }
}
