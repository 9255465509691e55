// The commands of qktool, one function each, grouped in one file per kind:
// commands_device.cpp, commands_data.cpp, commands_pin.cpp,
// commands_keys.cpp, commands_rsa.cpp; the checks of the machine and the
// token in commands_doctor.cpp and commands_selftest.cpp.
#pragma once

#include "options.h"

namespace qktool {

void run_list(const Invocation &inv);
void run_info(const Invocation &inv);
void run_random(const Invocation &inv);
void run_serial(const Invocation &inv);
void run_esn(const Invocation &inv);
void run_led_on(const Invocation &inv);
void run_led_off(const Invocation &inv);

void run_read(const Invocation &inv);
void run_write(const Invocation &inv);

void run_pin_verify(const Invocation &inv);
void run_pin_change(const Invocation &inv);
void run_pin_reset(const Invocation &inv);
void run_retries(const Invocation &inv);

void run_key_set(const Invocation &inv);
void run_hmac(const Invocation &inv);
void run_tdes_encrypt(const Invocation &inv);
void run_tdes_decrypt(const Invocation &inv);

void run_rsa_generate(const Invocation &inv);
void run_rsa_import(const Invocation &inv);
void run_rsa_pubkey(const Invocation &inv);
void run_rsa_sign(const Invocation &inv);
void run_rsa_verify(const Invocation &inv);
void run_rsa_encrypt(const Invocation &inv);
void run_rsa_decrypt(const Invocation &inv);

void run_doctor(const Invocation &inv);    // commands_doctor.cpp
void run_selftest(const Invocation &inv);  // commands_selftest.cpp

// Operands: a number in decimal or, after 0x, hexadecimal, from min to max.
long parse_number(const std::string &text, long min, long max, const std::string &what);

}  // namespace qktool
