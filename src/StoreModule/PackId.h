// Pack ids and store ids.
//
// A store id is two base-36 digits ("0"-"9", then "a"-"z"), high digit first: store index 0 is
// "00", 1295 is "zz". A pack id is made from the pack counter C: X = (C rotated right by 4 bits)
// XOR C XOR PACK_ID_MASK; characters 1 to 3 are X in base 36, least significant digit first,
// characters 4 to 8 the rest of X in decimal, least significant digit first; then, unless the id
// is plain, "-" and the id of the store that holds the pack. The pack's store file is the id
// followed by ".pck".
//
// The scramble is one-to-one for counters below 2^28 only; the store handler therefore checks
// that no file of a new id exists before it hands the id out.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t PACK_ID_MASK = 0x5A3C96E1u;
constexpr int STORE_INDEX_MAX = 1295;
constexpr int PACK_ID_PLAIN = -2;        // store index of a pack id without store suffix
constexpr std::size_t PACK_ID_SIZE = 12; // 11 characters and the terminator

// Writes the two digits of index (0 to 1295) and a terminator into out (3 bytes); 10102 else.
int store_id_from_index(int index, char* out);
// The index of a store id of two base-36 digits (lower case); -1 for anything else.
int store_index_from_id(const char* id);
// The pack id of counter with the suffix of store_index (0 to 1295) or none (PACK_ID_PLAIN);
// out holds at least PACK_ID_SIZE bytes (else 10103); another store index gives 10102.
int make_pack_id(uint32_t counter, int store_index, char* out, std::size_t size);
