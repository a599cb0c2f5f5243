"""JSON reading and writing of the records, from one field list per record.

Reading follows the record-reader rules: an object (members matched by exact
name in any order, unknown members skipped, a repeated member refused, the
first missing required member in declaration order refused) or an array of
the members' values in declaration order. Writing gives the compact text with
members in declaration order; `dump(..., sort=True)` gives the form printed
from a generic JSON value (members of every object sorted by name, byte-wise).

Read failures raise `ReadError` carrying the message; only the messages whose
wording the record formats fix are ever used as expected vector outputs.
"""
import json

ALGS = {
    # name: (id byte, public key, secret key, signature)
    "ml-dsa44": (0x01, 1312, 2560, 2420),
    "ml-dsa65": (0x02, 1952, 4032, 3309),
    "slh-dsa-sha2-128s": (0x10, 32, 64, 7856),
}
ALG_BY_ID = {v[0]: k for k, v in ALGS.items()}


class ReadError(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


class JObj(list):
    """A parsed JSON object: its (name, value) pairs in input order, duplicates kept."""


class JFloat(str):
    """A parsed JSON number with a fraction or exponent (never an integer field)."""


class Raw(str):
    """A scalar already written as JSON text."""


def _no_constant(name):
    raise ReadError(f"not JSON: {name}")


def parse(text):
    try:
        return json.loads(text, object_pairs_hook=JObj, parse_float=JFloat,
                          parse_constant=_no_constant)
    except json.JSONDecodeError as e:
        raise ReadError(f"not JSON: {e}")


def json_str(s):
    # Escapes " \ and control characters (\b \t \n \f \r, others \u00xx in
    # lowercase hex); everything else, non-ASCII included, stays raw UTF-8.
    return json.dumps(s, ensure_ascii=False)


def dump(node, sort=False):
    if isinstance(node, JObj):
        items = sorted(node, key=lambda kv: kv[0].encode()) if sort else node
        return "{" + ",".join(json_str(k) + ":" + dump(v, sort) for k, v in items) + "}"
    if isinstance(node, list):
        return "[" + ",".join(dump(v, sort) for v in node) + "]"
    assert isinstance(node, Raw), node
    return node


def describe(v):
    if isinstance(v, JObj):
        return "map"
    if isinstance(v, list):
        return "sequence"
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "boolean"
    if isinstance(v, (int, JFloat)):
        return f"number {v}"
    return f"string {v!r}"


def bad_type(v, expected):
    return ReadError(f"invalid type: {describe(v)}, expected {expected}")


# ---- hex -------------------------------------------------------------------

_HEX = set(b"0123456789abcdefABCDEF")


def hex_decode(s):
    b = s.encode("utf-8")
    if len(b) % 2:
        raise ReadError("Odd number of digits")
    for i, c in enumerate(b):
        if c not in _HEX:
            raise ReadError(f"Invalid character '{chr(c)}' at position {i}")
    return bytes.fromhex(b.decode("ascii"))


def address_from_hex(text):
    t = text.strip()
    while t.startswith("0x"):
        t = t[2:]
    b = hex_decode(t)
    if len(b) != 33:
        raise ReadError("address must be 33 bytes")
    if b[0] not in ALG_BY_ID:
        raise ReadError(f"unknown or disabled algorithm id 0x{b[0]:02x}")
    return b


# ---- codecs: read(parsed JSON) -> value, write(value) -> node --------------

class UInt:
    def __init__(self, bits):
        self.bits = bits

    def read(self, v):
        if type(v) is not int:
            raise bad_type(v, f"u{self.bits}")
        if not 0 <= v < 1 << self.bits:
            raise ReadError(f"invalid value: integer `{v}`, expected u{self.bits}")
        return v

    def write(self, v):
        return Raw(str(v))


class Int64:
    def read(self, v):
        if type(v) is not int:
            raise bad_type(v, "i64")
        if not -(1 << 63) <= v < 1 << 63:
            raise ReadError(f"invalid value: integer `{v}`, expected i64")
        return v

    def write(self, v):
        return Raw(str(v))


class Bool:
    def read(self, v):
        if v is not True and v is not False:
            raise bad_type(v, "a boolean")
        return v

    def write(self, v):
        return Raw("true" if v else "false")


class Text:
    def read(self, v):
        if not isinstance(v, str) or isinstance(v, JFloat):
            raise bad_type(v, "a string")
        return v

    def write(self, v):
        return Raw(json_str(v))


class HexBytes:
    def read(self, v):
        return hex_decode(TEXT.read(v))

    def write(self, v):
        return Raw(json_str(v.hex()))


class Hex32:
    def read(self, v):
        b = hex_decode(TEXT.read(v))
        if len(b) != 32:
            raise ReadError("expected 32 bytes")
        return b

    def write(self, v):
        assert len(v) == 32
        return Raw(json_str(v.hex()))


class Address:
    def read(self, v):
        return address_from_hex(TEXT.read(v))

    def write(self, v):
        assert len(v) == 33
        return Raw(json_str(v.hex()))


class UnitEnum:
    """A plain enumeration written as its name; also read from {"name": null}."""

    def __init__(self, names):
        self.names = list(names)

    def _name(self, s):
        if s not in self.names:
            listed = ", ".join(f"`{n}`" for n in self.names)
            raise ReadError(f"unknown variant `{s}`, expected one of {listed}")
        return s

    def read(self, v):
        if isinstance(v, str) and not isinstance(v, JFloat):
            return self._name(v)
        if isinstance(v, JObj) and len(v) == 1 and v[0][1] is None:
            return self._name(v[0][0])
        raise bad_type(v, "variant identifier")

    def write(self, v):
        return Raw(json_str(v))


class Opt:
    def __init__(self, inner):
        self.inner = inner

    def read(self, v):
        return None if v is None else self.inner.read(v)

    def write(self, v):
        return Raw("null") if v is None else self.inner.write(v)


class ListOf:
    def __init__(self, inner):
        self.inner = inner

    def read(self, v):
        if not isinstance(v, list) or isinstance(v, JObj):
            raise bad_type(v, "a sequence")
        return [self.inner.read(x) for x in v]

    def write(self, v):
        return [self.inner.write(x) for x in v]


MISSING = object()


class F:
    """One member: its name, codec, the default taken when it is missing from
    an object (obj) or from the end of an array (arr), and the writer's rule
    for leaving it out (omit(value) -> True)."""

    def __init__(self, name, codec, obj=MISSING, arr=MISSING, omit=None):
        self.name, self.codec, self.obj, self.arr, self.omit = name, codec, obj, arr, omit


def _default(d):
    return d() if callable(d) else d


class Struct:
    def __init__(self, name, fields, expected=None):
        self.name = name
        self.fields = fields
        self.by_name = {f.name: f for f in fields}
        # The expected text of the invalid-length failure.
        self.expected = expected or f"struct {name} with {len(fields)} element" + (
            "" if len(fields) == 1 else "s")

    def read(self, v):
        if isinstance(v, JObj):
            return self.read_object(v)
        if isinstance(v, list):
            return self.read_array(v)
        raise bad_type(v, f"struct {self.name}")

    def read_object(self, pairs):
        seen = {}
        for k, x in pairs:
            f = self.by_name.get(k)
            if f is None:
                continue
            if k in seen:
                raise ReadError(f"duplicate field `{k}`")
            seen[k] = f.codec.read(x)
        out = {}
        for f in self.fields:
            if f.name in seen:
                out[f.name] = seen[f.name]
            elif f.obj is not MISSING:
                out[f.name] = _default(f.obj)
            else:
                raise ReadError(f"missing field `{f.name}`")
        return out

    def read_array(self, items, too_long=None):
        out = {}
        for i, f in enumerate(self.fields):
            if i < len(items):
                out[f.name] = f.codec.read(items[i])
            elif f.arr is not MISSING:
                out[f.name] = _default(f.arr)
            else:
                raise ReadError(f"invalid length {i}, expected {self.expected}")
        if len(items) > len(self.fields):
            raise ReadError(too_long or
                            f"invalid length {len(items)}, expected fewer elements in array")
        return out

    def write(self, d):
        return JObj((f.name, f.codec.write(d[f.name])) for f in self.fields
                    if not (f.omit and f.omit(d[f.name])))

    def write_array(self, d):
        """The array form (members' values in declaration order), for inputs."""
        return [f.codec.write(d[f.name]) for f in self.fields]


U8, U32, U64 = UInt(8), UInt(32), UInt(64)
I64 = Int64()
BOOL = Bool()
TEXT = Text()
HEXBYTES = HexBytes()
HEX32 = Hex32()
OPT_HEX32 = Opt(HEX32)
ADDRESS = Address()
OPT_ADDRESS = Opt(ADDRESS)
ALG = UnitEnum(ALGS)
