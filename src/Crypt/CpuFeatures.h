// Which instruction-set paths the ciphers and the hash may take. AES and SHA-1 use the CPU's
// own instructions where the processor has them and fall back to the portable code otherwise;
// both paths give the same bytes. The portable code can be forced, for tests of that path and
// for a suspected processor fault: crypt_force_portable(true), or the environment variable
// OSM_CRYPT_PORTABLE set to anything but "0" when the program starts.
#pragma once

// True when the processor has the AES instructions (with SSE4.1) and they are not switched off.
bool crypt_use_aes_instructions();
// True when the processor has the SHA instructions (with SSE4.1) and they are not switched off.
bool crypt_use_sha_instructions();
// Switches the instruction paths off (true) or back to what the processor offers (false).
// Affects calls that start afterwards, on every thread.
void crypt_force_portable(bool on);
// What the processor offers, whatever the switch says.
bool crypt_cpu_has_aes();
bool crypt_cpu_has_sha();
