/*
 * Converts between store indexes and their two-character base-36 store ids, and builds pack ids
 * from a counter. make_pack_id scrambles the counter, writes three base-36 digits and then five
 * decimal digits, and uses store_id_from_index for the optional "-" and store suffix.
 */
#include "StoreModule/PackId.h"

#include "Sys/SysError.h"

namespace {
const char DIGITS36[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Gives the value of a lower-case base-36 digit. Upper case and every other character give -1,
// which makes store_index_from_id refuse the whole id.
int digit36(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return -1;
}
} // namespace

int store_id_from_index(int index, char* out)
{
    if (!out || index < 0 || index > STORE_INDEX_MAX)
        return set_error_code(err::BAD_PARAMETER), 1;
    out[0] = DIGITS36[index / 36];
    out[1] = DIGITS36[index % 36];
    out[2] = 0;
    return 0;
}

int store_index_from_id(const char* id)
{
    if (!id || !id[0] || !id[1] || id[2])
        return -1;
    int hi = digit36(id[0]), lo = digit36(id[1]);
    if (hi < 0 || lo < 0)
        return -1;
    return hi * 36 + lo;
}

int make_pack_id(uint32_t counter, int store_index, char* out, std::size_t size)
{
    if (!out)
        return set_error_code(err::BAD_PARAMETER), 1;
    if (store_index != PACK_ID_PLAIN && (store_index < 0 || store_index > STORE_INDEX_MAX))
        return set_error_code(err::BAD_PARAMETER), 1;
    // A plain id is 8 characters and a terminator, so 9 bytes. A suffixed id adds "-" and two
    // digits, so PACK_ID_SIZE bytes.
    std::size_t need = store_index == PACK_ID_PLAIN ? 9 : PACK_ID_SIZE;
    if (size < need)
        return set_error_code(err::BUFFER_LENGTH), 1;
    uint32_t x = ((counter >> 4) | (counter << 28)) ^ counter ^ PACK_ID_MASK;
    std::size_t i = 0;
    for (; i < 3; ++i) {
        out[i] = DIGITS36[x % 36];
        x /= 36;
    }
    // The rest is below 2^32 / 36^3 < 100,000: five decimal digits hold it.
    for (; i < 8; ++i) {
        out[i] = char('0' + x % 10);
        x /= 10;
    }
    if (store_index != PACK_ID_PLAIN) {
        out[i++] = '-';
        store_id_from_index(store_index, out + i);
        i += 2;
    }
    out[i] = 0;
    return 0;
}
