#!/usr/bin/env python3
"""Writes the seed corpus of the object_store harness (input format: see the
comment at the top of object_store_fuzzer.cpp): stores with a key record,
data objects and a certificate, a forged record of each kind the parser
leaves out, generations around the wrap, and each fault of the session.

Run from anywhere: python3 fuzz/corpus/make_store_seeds.py
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

WRAP, DAMAGED, LOST_ANSWER, CUT = 0x01, 0x02, 0x20, 0x40
CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY = 0, 1, 2
CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_VALUE = 0x0, 0x1, 0x2, 0x3, 0x11
CKA_CERTIFICATE_TYPE, CKA_TRUSTED, CKA_SUBJECT, CKA_ID = 0x80, 0x86, 0x101, 0x102
CKA_SIGN, CKA_VERIFY, CKA_MODULUS = 0x108, 0x10A, 0x120


def attr(kind, value):
    return struct.pack(">IH", kind, len(value)) + value


def number(kind, value):
    return attr(kind, struct.pack(">I", value))


def record(kind, body):
    return struct.pack(">BH", kind, len(body)) + body


def obj(uid, attrs):
    return record(2, struct.pack(">IH", uid, len(attrs)) + b"".join(attrs))


def data(uid, label, *more):
    return obj(uid, [number(CKA_CLASS, CKO_DATA), attr(CKA_LABEL, label),
                     attr(CKA_VALUE, b"value of " + label)] + list(more))


def key(public, private):
    modulus = bytes([0xC1]) + bytes(range(126)) + bytes([0x01])
    lists = b"".join(struct.pack(">H", len(a)) + b"".join(a) for a in (public, private))
    return record(1, bytes([1]) + modulus + lists)


def contents(next_uid, *records):
    return bytes([1]) + struct.pack(">I", next_uid) + b"".join(records)


def wrapped(flags, generation, body):
    return bytes([flags | WRAP]) + struct.pack(">I", generation) + body


def bank(generation, body):
    image = b"QKS1" + struct.pack(">IHH", generation, len(body), 0) + body
    return image + hashlib.sha256(image).digest()[:16]


GOOD = contents(19, key([attr(CKA_LABEL, b"k"), attr(CKA_ID, b"\x01")],
                        [attr(CKA_LABEL, b"k"), attr(CKA_SIGN, b"\x01")]),
                data(16, b"first"),
                obj(17, [number(CKA_CLASS, CKO_CERTIFICATE), number(CKA_CERTIFICATE_TYPE, 0),
                         attr(CKA_SUBJECT, b"s"), attr(CKA_VALUE, b"der")]),
                data(18, b"private", attr(CKA_PRIVATE, b"\x01")))

FORGED = {
    "public_key_record": obj(20, [number(CKA_CLASS, CKO_PUBLIC_KEY), attr(CKA_LABEL, b"x")]),
    "foreign_attribute": data(20, b"x", attr(CKA_MODULUS, b"\x01" * 8)),
    "long_boolean": data(20, b"x", attr(CKA_PRIVATE, b"\x01\x01")),
    "short_number": obj(20, [attr(CKA_CLASS, b"\x00\x00")]),
    "trusted": obj(20, [number(CKA_CLASS, CKO_CERTIFICATE), number(CKA_CERTIFICATE_TYPE, 0),
                        attr(CKA_SUBJECT, b"s"), attr(CKA_VALUE, b"v"), attr(CKA_TRUSTED, b"\x01")]),
    "token_attribute": data(20, b"x", attr(CKA_TOKEN, b"\x01")),
    "duplicate_id": data(16, b"x"),
    "key_half_id": data(1, b"x"),
    "key_foreign_attribute": key([attr(CKA_MODULUS, b"\x01")], []),
    "unknown_kind": record(9, b"from a newer module"),
    "truncated": record(2, b"\x00\x00"),
}


def seeds():
    yield "good", wrapped(0, 7, GOOD)
    yield "empty_store", wrapped(0, 1, contents(16))
    yield "wrapping_generation", wrapped(0, 0xFFFFFFFF, GOOD)
    yield "damaged_newer", wrapped(DAMAGED, 7, GOOD)
    for zeros in range(1, 8):
        yield "zero_reads_%d" % zeros, wrapped(zeros << 2, 7, GOOD)
    yield "lost_answer", wrapped(LOST_ANSWER, 7, GOOD)
    yield "cut_write", wrapped(CUT, 7, GOOD)
    yield "cut_damaged", wrapped(CUT | DAMAGED, 7, GOOD)
    for name, forged in FORGED.items():
        yield "forged_" + name, wrapped(0, 3, GOOD + forged)
    yield "ids_run_out", wrapped(0, 3, contents(0xFFFFFFFF, data(0xFFFFFFFF, b"last")))
    # The region as it is: two banks, the newer one first.
    region = bank(9, GOOD) + bytes(1536 - len(bank(9, GOOD))) + bank(8, contents(17, data(16, b"o")))
    yield "raw_two_banks", bytes([0]) + region
    yield "raw_zero_area", bytes([0]) + bytes(3072)


def main():
    folder = os.path.join(HERE, "object_store")
    os.makedirs(folder, exist_ok=True)
    for name, seed in seeds():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
