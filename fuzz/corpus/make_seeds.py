#!/usr/bin/env python3
"""Writes the seed corpora of the two harnesses (input formats: see the
comments at the top of hostile_token_fuzzer.cpp and api_args_fuzzer.cpp).

hostile_token: a clean session of each model with every operation, one seed
per operation on a QK210, and a few classic faults. api_args: one call per
seed with edge-case arguments, on a QK210, a QK10 and without an open token.

Run from anywhere: python3 fuzz/corpus/make_seeds.py
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# ---- hostile_token --------------------------------------------------------
OK = bytes([0x00, 0x00])          # one exchange: sent, full well-behaved answer
H = bytes([0x00])                 # the open handle


def ex(n):
    return OK * n


def rng(value, lo, hi):
    """Bytes that Script::in_range(lo, hi) turns into value."""
    span = hi - lo + 1
    v = value - lo
    return bytes([v >> 8, v & 0xFF]) if span > 256 else bytes([v])


# One device without flags; discovery (0xA0, PID), then qk_OpenToken(1).
QK210 = bytes([0x00, 0x00]) + ex(2) + bytes([0x00]) + ex(1)
# 0xA0 answered with status 0xFE: the token counts as a QK10.
QK10 = bytes([0x00, 0x00]) + OK[:1] + bytes([0x01, 0xFE]) + ex(1) + bytes([0x00]) + ex(1)

PIN = b"1111111111111111"
NEW_PIN = b"22222222aaaaBBBB"

OPS = {
    "find": bytes([0]) + b"\x00" + ex(3),
    "open": bytes([1]) + rng(1, -1, 2) + ex(1),
    "close": bytes([2]) + H + ex(1),
    "verify": bytes([3]) + H + bytes([1]) + PIN + ex(1),
    "reset_pin": bytes([4]) + H + PIN + ex(2),
    "change_pin": bytes([5]) + H + NEW_PIN + PIN + ex(2),
    "reset_security": bytes([6]) + H + ex(1),
    "logoff": bytes([7]) + H + ex(1),
    "read": bytes([8]) + H + rng(200, 0, 6200) + rng(125, -2, 300) + ex(3),
    "write": bytes([9]) + H + rng(200, 0, 6200) + rng(125, -2, 300) + ex(3),
    "setup": bytes([10]) + H + bytes([3, 5, 1, 0]) + ex(1),
    "setkeyex": bytes([11]) + H + rng(1, -1, 2) + rng(1, -1, 10) + rng(16, 0, 33) + ex(1),
    "setkey": bytes([12]) + H + rng(0, -1, 2) + rng(2, -1, 10) + rng(32, 0, 33) + ex(1),
    "random": bytes([13]) + H + ex(1),
    "serial": bytes([14]) + H + ex(1),
    "led_on": bytes([15]) + H + ex(1),
    "led_off": bytes([16]) + H + ex(1),
    "hmac": bytes([17]) + H + rng(1, 0, 9) + rng(20, -1, 52) + rng(20, 0, 52) + ex(1),
    "get_snex": bytes([18]) + H + rng(100, 0, 130) + ex(2),
    "set_snex": bytes([19]) + H + rng(70, -1, 150) + ex(2),
    "version": bytes([20]) + H + ex(1),
    "rsa_genkey": bytes([21]) + H + b"\x00" + ex(7),
    "rsa_setkey": bytes([22]) + H + b"\x01" + ex(6),
    "rsa_pub_enc": bytes([23]) + H + rng(1, 0, 3) + rng(100, -1, 129) + ex(7),
    "rsa_pri_enc": bytes([24]) + H + rng(1, 0, 3) + rng(117, -1, 129) + ex(7),
    "rsa_pub_dec": bytes([25]) + H + rng(1, 0, 3) + rng(128, -1, 129) + ex(7),
    "rsa_pri_dec": bytes([26]) + H + rng(2, 0, 3) + rng(128, -1, 129) + ex(7),
    "tdes_enc": bytes([27]) + H + rng(1, 0, 8) + rng(120, -8, 130) + ex(3),
    "tdes_dec": bytes([28]) + H + rng(7, 0, 8) + rng(112, -8, 130) + ex(3),
    "QK_Find": bytes([29]) + ex(3),
    "QK_Open": bytes([30]) + rng(0, -1, 2) + ex(1),
    "QK_CloseHandle": bytes([31]) + H + ex(1),
    "QK_GetPID": bytes([32]) + H + ex(1),
    "QK_LogOff": bytes([33]) + H + rng(1, -1, 2) + ex(1),
    "QK_GetSessionKey3": bytes([34]) + H + ex(1),
    "QK_Read": bytes([35]) + H + rng(0x1234, 0, 65535) + rng(10, -2, 64) + ex(1),
    "QK_MD5": bytes([36]) + H + rng(2, 0, 9) + rng(51, -2, 64) + ex(1),
    "QK_GetSNEx": bytes([37]) + H + rng(120, 0, 130) + ex(2),
    "QK_SetRSAKey": bytes([38]) + H + rng(1, 0, 2) + ex(3),
    "QK_RSACompute": bytes([39]) + H + b"\x00" + ex(7),
    "QK_GenRSAKey": bytes([40]) + H + ex(7),
    "QK_TDESCompute": bytes([41]) + H + rng(1, 0, 8) + rng(56, -8, 130) + b"\x01" + ex(2),
    "CommandReport": bytes([42]) + H + b"\x3a" + ex(1),
    "QK_SetKeyEx": bytes([43]) + H + rng(1, -1, 2) + rng(9, -1, 10) + rng(16, 0, 33),
    # The programs' discovery of the open token with its serial and version;
    # a transaction with a login, random bytes and the reset; a quiet close.
    "programs_refresh": bytes([45]) + rng(3, 0, 3) + b"\x06" + ex(2),
    "programs_transaction": bytes([47]) + H + PIN + b"\x0d" + ex(3),
    "programs_close_quietly": bytes([46]) + H,
}

FAULTS = {
    # The second chunk of a 125-byte read: the device is gone (ENODEV).
    "unplug_mid_read": QK210 + bytes([8]) + H + rng(200, 0, 6200) + rng(125, -2, 300) + ex(1) + b"\xe1",
    # GET_REPORT fails twice, then answers.
    "fetch_retry": QK210 + bytes([13]) + H + b"\x00\xf0\xf0\x00",
    # A short answer of 10 bytes to the PID query of the open.
    "short_answer": bytes([0x00, 0x00]) + ex(2) + b"\x00" + b"\x00\x08\x0a",
    # Wrong PIN, three attempts left (status 0xF2, byte 4 = 3, raw body).
    "wrong_pin": QK210 + bytes([3]) + H + b"\x00" + PIN + b"\x00\x07\xf2\x00\x00\x00\x03" + bytes(59),
    # A short send of 16 bytes in the middle of an RSA operation.
    "short_send_rsa": QK210 + bytes([23]) + H + rng(2, 0, 3) + rng(128, -1, 129) + ex(3) + b"\xf4",
    # Two tokens, the second without a product string, a third of another vendor.
    "three_devices": bytes([0x02, 0x00, 0x04, 0x01]) + ex(2) + b"\x00" + ex(1),
    # Two tokens, the first opened with qk_OpenToken, the second with QK_Open
    # alone (no registration); then the programs' discovery reports both.
    "refresh_unregistered": bytes([0x01, 0x00, 0x00]) + ex(4) + b"\x00" + ex(1)
    + bytes([30]) + rng(1, -1, 1) + ex(1) + bytes([45]) + rng(2, 0, 3) + b"\x00",
    # The open token's registration removed with RemoveThread; then the
    # programs' discovery and a call on the handle it reports.
    "refresh_removed_thread": QK210 + bytes([48]) + H + bytes([45]) + rng(1, 0, 3) + b"\x00" + bytes([13]) + H + ex(1),
}

# ---- api_args -------------------------------------------------------------
EDGES = [0, 1, -1, 2, 7, 8, 9, 15, 16, 31, 32, 33, 51, 52, 56, 59, 60, 61, 64, 100,
         117, 118, 120, 121, 127, 128, 129, 150, 1024, 2048, 6084, 6143, 6144, 6145,
         65535, 65536, 2**31 - 1, -2**31, 0x7FFF]


def i(v):
    return bytes([EDGES.index(v)])


def text(s):
    return bytes([len(s)]) + s


NULL = b"\xff"
PTR = b"\x00"

CALLS = {
    "verify_20": bytes([0]) + H + i(1) + text(b"1111111111111111ABCD"),
    "verify_short": bytes([0]) + H + i(0) + text(b"111111111111111"),
    "verify_kind2": bytes([0]) + H + i(2) + text(PIN),
    "reset_pin_17": bytes([1]) + H + text(b"11111111111111111"),
    "change_pin_G": bytes([2]) + H + text(b"111111111111111G") + text(PIN),
    "read_6100_45": bytes([3]) + H + i(6084) + i(61) + PTR,
    "read_negative": bytes([3]) + H + i(0) + i(-1) + PTR,
    "write_null": bytes([4]) + H + i(0) + i(60) + NULL,
    "setup_16": bytes([5]) + H + bytes([16, 0, 0, 0]),
    "setkeyex_33": bytes([6]) + H + i(0) + i(1) + text(b"A" * 33),
    "setkey_index9": bytes([7]) + H + i(9) + text(b"B" * 32),
    "hmac_52": bytes([8]) + H + i(1) + i(52) + text(b"m" * 52) + PTR,
    "hmac_negative": bytes([8]) + H + i(1) + i(-1) + text(b"m") + PTR,
    "get_snex_null": bytes([9]) + H + i(100) + PTR + NULL,
    "set_snex_negative": bytes([10]) + H + i(-1) + PTR,
    "rsa_pub_enc_118": bytes([11]) + H + i(1) + i(118) + PTR,
    "rsa_pri_enc_mode3": bytes([12]) + H + i(0x7FFF) + i(127) + PTR,
    "rsa_pub_dec_127": bytes([13]) + H + i(1) + i(127) + PTR,
    "rsa_pri_dec_null": bytes([14]) + H + i(1) + i(128) + NULL,
    "tdes_enc_12": bytes([15]) + H + i(1) + i(16) + i(0),
    "tdes_dec_index8": bytes([16]) + H + i(8) + i(16),
    "rsa_genkey_2048": bytes([17]) + H + i(2048),
    "QK_Read_61": bytes([18]) + H + i(0) + i(61) + b"\x01",
    "QK_MD5_negative": bytes([19]) + H + i(1) + i(-1),
    "QK_GetSNEx_negative": bytes([20]) + H + i(-1),
    "QK_SetSNEx_150": bytes([21]) + H + i(150),
    "QK_TDESCompute_negative": bytes([22]) + H + i(1) + i(-1) + b"\x00",
    "QK_SetKeyEx_zero": bytes([23]) + H + i(0) + i(0),
    "QK_RSACompute_127": bytes([24]) + H + i(127) + b"\x01",
    "unpadding_type2": bytes([25]) + rng(128, -2, 256) + b"\x00\x02" + b"\x55" * 105 + b"\x00" + b"d" * 20,
    "unpadding_no_separator": bytes([25]) + rng(128, -2, 256) + b"\x00\x01" + b"\xff" * 126,
    "padding_117": bytes([26]) + i(117) + b"s" * 128 + b"\x01",
    "find_9_chars": bytes([27]) + text(b"0A0B0C0D0") + PTR,
    "open_index0": bytes([28]) + text(b"0a0b0c0d") + i(0) + PTR,
    "unicode": bytes([29, 0]) + rng(4, 0, 1100) + "Tok!".encode("utf-16-le"),
    "handle_32": bytes([0]) + b"\x80" + i(32) + i(0) + text(PIN),
    "handle_minus1": bytes([3]) + b"\x80" + i(-1) + i(0) + i(16) + PTR,
}


def write(folder, name, data):
    path = os.path.join(HERE, folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def main():
    everything = b"".join(OPS.values())
    write("hostile_token", "session_qk210", QK210 + everything)
    write("hostile_token", "session_qk10", QK10 + everything)
    for name, seq in OPS.items():
        write("hostile_token", "op_" + name, QK210 + seq)
    for name, data in FAULTS.items():
        write("hostile_token", "fault_" + name, data)
    for name, call in CALLS.items():
        write("api_args", "qk210_" + name, b"\x00" + call)
    write("api_args", "qk10_all", b"\x01" + b"".join(CALLS.values()))
    write("api_args", "closed_all", b"\x02" + b"".join(CALLS.values()))


if __name__ == "__main__":
    main()
