"""Writes a damaged copy of a MediaPipe landmarker bundle (a ZIP archive of TFLite networks).

damaged_bundle.py <bundle.task> <damage> <member> <out.task>

damage:
  missing_member    the archive without <member>
  truncated         <member> cut to half its length
  scrambled         <member>'s bytes after its file identifier overwritten with a seeded pattern
  unknown_operator  <member>'s convolution operator code turned into SKIP_GRAM, a TFLite operator
                    no landmarker network uses
"""

import random
import struct
import sys
import zipfile

SKIP_GRAM = 30
CONV_2D = 3


def table_field(data, table, index):
    """Position of a flatbuffer table's field, or None when the field is absent."""
    vtable = table - struct.unpack_from("<i", data, table)[0]
    count = (struct.unpack_from("<H", data, vtable)[0] - 4) // 2
    if index >= count:
        return None
    offset = struct.unpack_from("<H", data, vtable + 4 + 2 * index)[0]
    return table + offset if offset else None


def with_operator_renamed(network, old, new):
    data = bytearray(network)
    root = struct.unpack_from("<I", data, 0)[0]
    codes = table_field(data, root, 1)  # Model.operator_codes
    vector = codes + struct.unpack_from("<I", data, codes)[0]
    for k in range(struct.unpack_from("<I", data, vector)[0]):
        element = vector + 4 + 4 * k
        code = element + struct.unpack_from("<I", data, element)[0]
        deprecated = table_field(data, code, 0)  # int8 deprecated_builtin_code
        builtin = table_field(data, code, 3)  # int32 builtin_code
        if deprecated is not None and data[deprecated] == old:
            data[deprecated] = new
            if builtin is not None:
                struct.pack_into("<i", data, builtin, new)
            return bytes(data)
    sys.exit(f"no operator {old} in the network")


def main(bundle, damage, member, out):
    with zipfile.ZipFile(bundle) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    if member not in members:
        sys.exit(f"{bundle} has no {member}")
    network = members[member]
    if damage == "missing_member":
        del members[member]
    elif damage == "truncated":
        members[member] = network[: len(network) // 2]
    elif damage == "scrambled":
        rng = random.Random(7)
        members[member] = network[:8] + rng.randbytes(len(network) - 8)
    elif damage == "unknown_operator":
        members[member] = with_operator_renamed(network, CONV_2D, SKIP_GRAM)
    else:
        sys.exit(f"unknown damage {damage}")
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
        for name, data in members.items():
            archive.writestr(name, data)


if __name__ == "__main__":
    main(*sys.argv[1:5])
