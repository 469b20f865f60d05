#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/: well-formed
controller replies, data packages, recipe texts and sensor frames, each a starting point from
which the fuzzer mutates. Run again after changing a seed; the files are small and committed."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def package(command, body=b""):
    """A package as the controller frames it: big-endian size (header included), command, body."""
    return struct.pack(">HB", len(body) + 3, command) + body


def doubles(*values):
    return b"".join(struct.pack(">d", v) for v in values)


V, CV, TEXT, OUT, IN, START, PAUSE, DATA = 86, 118, 77, 79, 73, 83, 80, 85

VERSION_OK = package(V, b"\x01")
CONTROLLER_VERSION = package(CV, struct.pack(">IIII", 5, 11, 1, 108000))
START_OK = package(START, b"\x01")
PAUSE_OK = package(PAUSE, b"\x01")
CONTROLLER_TEXT = package(TEXT, b"\x05hello\x07control\x03")
FEEDBACK_NAMES = b"actual_TCP_force,ft_raw_wrench"


def receive_seed(choice, names, stream):
    return bytes([choice]) + struct.pack(">H", len(names)) + names + stream


def receive_seeds():
    feedback = [
        VERSION_OK, CONTROLLER_VERSION,
        package(OUT, b"\x01VECTOR6D,VECTOR6D"), package(IN, b"\x02VECTOR6D"), START_OK,
        package(DATA, b"\x01" + doubles(1.5, -2.0, 0.0, 0.25, 10.0, -0.125, 100.0, 200.5, -300.25, 0.001, -0.002, 1.0)),
        CONTROLLER_TEXT,
        package(DATA, b"\x01" + doubles(*range(12))),
        package(DATA, b"\x03" + doubles(1, 2, 3, 4, 5, 6)),  # a recipe nobody subscribed
        package(DATA, b"\x01" + doubles(1, 2, 3)),  # too short for its recipe
        PAUSE_OK,
    ]
    all_types = b"VECTOR6D,VECTOR3D,DOUBLE,UINT32,UINT64,INT32,UINT8,BOOL,UINT16,VECTOR6INT32"
    payload = (doubles(1, 2, 3, 4, 5, 6) + doubles(7, 8, 9) + doubles(10.5) + struct.pack(">I", 4000000000)
               + struct.pack(">Q", 2 ** 63 + 5) + struct.pack(">i", -7) + b"\xfe" + b"\x07" + struct.pack(">H", 65000)
               + struct.pack(">6i", -1, 2, -3, 4, -5, 6))
    every_type = [VERSION_OK, CONTROLLER_VERSION, package(OUT, b"\x07" + all_types), package(IN, b"\x08VECTOR6D"),
                  START_OK, package(DATA, b"\x07" + payload), package(DATA, b"\x07" + payload[:40])]
    markers = [VERSION_OK, CONTROLLER_VERSION, package(OUT, b"\x00NOT_FOUND,VECTOR6D,IN_USE"),
               package(IN, b"\xffVECTOR6D"), START_OK, package(DATA, b"\x00" + doubles(1, 2, 3, 4, 5, 6)),
               package(DATA, b"\xff" + doubles(1, 2, 3, 4, 5, 6))]
    refused = [package(V, b"\x00"), package(OUT, b"\x01VECTOR6D")]
    framing = [
        CONTROLLER_TEXT, package(START, b"\x01\x02"),  # a reply one byte too long for its buffer
        package(START), VERSION_OK, package(DATA, b"\x01" + b"\x00" * 48), CONTROLLER_VERSION,
        package(PAUSE, b"\x01"), b"\x00\x02\x53",  # a size below the header's own
    ]
    return {
        "feedback_session": receive_seed(1, FEEDBACK_NAMES, b"".join(feedback)),
        "every_type_session": receive_seed(3, b"a,b,c,d,e,f,g,h,i,j", b"".join(every_type)),
        "markers_session": receive_seed(5, b"x,,y", b"".join(markers)),
        "refused_version": receive_seed(7, b"", b"".join(refused)),
        "framing": receive_seed(0, b"", b"".join(framing)),
        "framing_data": receive_seed(10, b"", b"".join([CONTROLLER_TEXT] + feedback[5:8])),
        "framing_oversized": receive_seed(2, b"", package(DATA, b"\x01" + b"\x55" * 20480)[:8000]),
    }


def recipe_seed(recipe_id, names, types, values=b""):
    return bytes([recipe_id]) + names + b"\x00" + types + b"\x00" + values


def recipe_seeds():
    return {
        "feedback": recipe_seed(1, FEEDBACK_NAMES, b"VECTOR6D,VECTOR6D", struct.pack("<6d", 1, 2, 3, 4, 5, 6)),
        "input": recipe_seed(2, b"external_force_torque", b"VECTOR6D", struct.pack("<d", -0.0) + b"\x7f\xf8\x00\x01"),
        "every_type": recipe_seed(3, b"a,b,c,d,e,f,g,h,i,j",
                                  b"VECTOR6D,VECTOR3D,DOUBLE,UINT32,UINT64,INT32,UINT8,BOOL,UINT16,VECTOR6INT32",
                                  bytes(range(1, 200))),
        "markers": recipe_seed(0, b",x,,y,", b"NOT_FOUND,BOOL,IN_USE,UINT16,VECTOR6D,DOUBLE", b"\x07\x00\x80"),
        "repeated_names": recipe_seed(4, b"a,a,b", b"UINT8,BOOL", b"\x00\x02"),
        "no_slot": recipe_seed(255, b"a", b"DOUBLE"),
        "beyond_buffer": recipe_seed(5, b",".join([b"v%d" % i for i in range(430)]), b",".join([b"VECTOR6D"] * 430),
                                     b"\x3f\xf0"),
    }


def frame16(counts):
    return b"\x20\x4e" + struct.pack("<6h", *counts) + b"\x00\x00"


def frame_sri(values):
    return b"\xaa\x55\x00\x1c" + struct.pack("<6f", *values) + b"\x00"


def frame_float(start, values):
    return bytes([start, 0x00]) + struct.pack("<6f", *values) + b"\x0d\x0a"


def frame_ex(data):
    return b"\x48" + data + b"\x0d\x0a"


def sensor_seeds():
    f16 = frame16([1, -250, 32767, -32768, 20000, 0])
    return {
        "header16_two_frames": f16 + frame16([10, 20, 30, 40, 50, 60]),
        "header16_offset": b"\x00" * 5 + f16 + f16[:11],
        "header16_header_in_data": frame16([0x4e20, 0x4e20, 1, 2, 3, 4]) * 2,
        "sri_two_frames": frame_sri([1.5, -2.25, 3.0, 0.5, -0.75, 100.0]) * 2,
        "kunwei_two_frames": frame_float(0x48, [1.5, -2.0, 0.0, 0.25, 10.0, -0.125]) * 2,
        "kunwei_shifted": b"\x00" + frame_float(0x48, [1, 2, 3, 4, 5, 6]) * 2,
        "aidin_two_frames": frame_float(0x49, [7.0, 8.0, 9.0, 10.0, 11.0, 12.0]) * 2,
        "kunweiex_two_frames": frame_ex(b"\x00\x10\x01\x00\x10\x01\x00\x10\x01") + frame_ex(b"\x7f\xf8\x00" + b"\x00" * 6),
        "kunweiex_all_ones": frame_ex(b"\xff" * 9) * 3,
        "mixed": f16 + frame_ex(b"\x12" * 9) + frame_sri([0.0] * 6) + frame_float(0x49, [1.0] * 6),
    }


def service_seeds():
    def call(method, params=""):
        return ('<?xml version="1.0"?><methodCall><methodName>%s</methodName><params>%s</params>'
                "</methodCall>" % (method, params)).encode()
    set_config = call("set_config", "<param><value><int>5</int></value></param>"
                                    "<param><value><string>10.0.0.2</string></value></param>"
                                    "<param><value><string>ttyUSB0</string></value></param>")
    return {
        "get_message": call("get_message"),
        "set_config": set_config,
        "http_set_config": b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                           b"Content-Length: %d\r\n\r\n" % len(set_config) + set_config,
        "nested_array": call("get_ft_raw_wrench", "<param><value><array><data><value><struct><member>"
                                                  "<name>a</name><value><i4>1</i4></value></member>"
                                                  "</struct></value></data></array></value></param>"),
    }


def state_file_seeds():
    """Kept configurations as the daemon writes them (a CRC-32 of all before the last line)."""
    import zlib

    def kept(type_code, host, port):
        body = b"halvornd configuration 1\ntype_code %d\ncontroller_host %d %s\nport_name %d %s\n" % (
            type_code, len(host), host, len(port), port)
        return body + b"crc32 %08x\n" % zlib.crc32(body)
    usual = kept(0, b"192.168.1.10", b"ttyUSB0")
    return {
        "usual": usual,
        "by_id": kept(-5, b"controller", b"serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0"),
        "odd_bytes": kept(2147483647, b"a\nb\0c", b""),
        "truncated": usual[:-10],
    }


def name_lookup_seeds():
    """A name server's replies to a query of id 0x1234 for robot.plant.example (A), resolv.conf
    and a hosts file, each behind the choice byte and the id."""
    question = b"".join(bytes([len(label)]) + label for label in (b"robot", b"plant", b"example")) + b"\0"
    query_tail = question + struct.pack(">HH", 1, 1)

    def reply(code, answers=b"", count=0, flags=0x8180):
        return struct.pack(">HHHHHH", 0x1234, flags | code, 1, count, 0, 0) + query_tail + answers

    address = struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + bytes([10, 0, 0, 9])
    alias = b"\x05cell7\xc0\x12"
    cname = struct.pack(">HHHIH", 0xC00C, 5, 1, 60, len(alias)) + alias
    via_alias = struct.pack(">HHHIH", 0xC031, 1, 1, 60, 4) + bytes([10, 0, 0, 7])
    head = b"\x00\x12\x34"
    return {
        "one_address": head + reply(0, address, 1),
        "through_an_alias": head + reply(0, cname + via_alias, 2),
        "no_such_name": head + reply(3),
        "truncated": head + reply(0, address[:8], 1, 0x8380),
        "resolv_conf": b"\x02\x00\x00search plant.example site.example\nnameserver 10.0.0.1\n"
                       b"nameserver fe80::1%lo\noptions ndots:2 timeout:3 attempts:4\n",
        "hosts": b"\x03\x00\x00127.0.0.1 localhost\n10.0.0.9 controller cell7 # robot\nfd00::9 controller\n",
    }


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("rtsiReceiveFuzz", receive_seeds())
    write("recipeFuzz", recipe_seeds())
    write("sensorFrameFuzz", sensor_seeds())
    write("serviceCallFuzz", service_seeds())
    write("stateFileFuzz", state_file_seeds())
    write("nameLookupFuzz", name_lookup_seeds())
