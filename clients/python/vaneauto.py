"""A controller of Ringvane's automation objects, written with Python's standard library only.

    import vaneauto
    receiver = vaneauto.create("NumberReceiver.TcpReceiver")
    receiver.ServerAddr = "127.0.0.1"
    vaneauto.connect(receiver, handler)   # handler.OnPhoneDetect(data), handler.OnClose(), ...
    if receiver.Open():
        while True:
            vaneauto.pump(1000)           # events are delivered here, on this thread

Objects are created through the registration store (register the library with axenroll
first). Properties are read and written as attributes, methods are called by name; a method
with out parameters returns a tuple (its result, then the out values in order). A failed call
raises AutomationError. Events reach the thread that created the object, while it pumps.

The runtime library is libvaneauto.so: the one named by the environment variable
VANEAUTO_LIBRARY, or else the one the loader finds (an installed controller names the installed
runtime instead); load() takes a path as well.
"""

import ctypes
import os
import sys
import traceback
from ctypes import (CFUNCTYPE, POINTER, Structure, Union, byref, c_char_p, c_int16, c_int32,
                    c_uint8, c_uint16, c_uint32, c_void_p, cast)

__all__ = ["AutomationError", "Dispatch", "connect", "create", "load", "pump"]

# Status codes and kinds (the values of Automation.h).
S_OK = 0
E_NOINTERFACE = -0x7FFFBFFE  # 0x80004002
DISP_E_MEMBERNOTFOUND = -0x7FFDFFFD  # 0x80020003
DISP_E_EXCEPTION = -0x7FFDFFF7  # 0x80020009
DISP_E_UNKNOWNNAME = -0x7FFDFFFA  # 0x80020006

VT_EMPTY, VT_I2, VT_I4, VT_BSTR, VT_DISPATCH, VT_BOOL, VT_VARIANT = 0, 2, 3, 8, 9, 11, 12
VT_BYREF = 0x4000
DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT = 1, 2, 4
INVOKE_FUNC, INVOKE_PROPERTYGET, INVOKE_PROPERTYPUT = 1, 2, 4
PARAMFLAG_FOUT, PARAMFLAG_FRETVAL = 0x2, 0x8
IMPLTYPEFLAG_FDEFAULT, IMPLTYPEFLAG_FSOURCE = 0x1, 0x2
TKIND_COCLASS = 5


class GUID(Structure):
    _fields_ = [("Data1", c_uint32), ("Data2", c_uint16), ("Data3", c_uint16),
                ("Data4", c_uint8 * 8)]

    def __eq__(self, other):
        return bytes(self) == bytes(other)


class _VariantValue(Union):
    _fields_ = [("iVal", c_int16), ("lVal", c_int32), ("boolVal", c_int16),
                ("ptr", c_void_p)]


class VARIANT(Structure):
    _fields_ = [("vt", c_uint16), ("r1", c_uint16), ("r2", c_uint16), ("r3", c_uint16),
                ("u", _VariantValue)]


class DISPPARAMS(Structure):
    _fields_ = [("rgvarg", POINTER(VARIANT)), ("rgdispidNamedArgs", c_void_p),
                ("cArgs", c_uint32), ("cNamedArgs", c_uint32)]


class EXCEPINFO(Structure):
    _fields_ = [("bstrSource", c_void_p), ("bstrDescription", c_void_p), ("scode", c_int32)]


class AxParamDesc(Structure):
    _fields_ = [("Name", c_char_p), ("Type", c_uint16), ("Flags", c_uint16),
                ("RefType", c_char_p)]


class AxMemberDesc(Structure):
    _fields_ = [("MemberId", c_int32), ("Name", c_char_p), ("InvokeKind", c_uint16),
                ("ParamCount", c_uint16), ("Params", POINTER(AxParamDesc)), ("Value", c_int32)]


class AxImplDesc(Structure):
    _fields_ = [("InterfaceName", c_char_p), ("Flags", c_uint32)]


class AxTypeDesc(Structure):
    _fields_ = [("Kind", c_uint32), ("Name", c_char_p), ("Guid", GUID), ("HelpString", c_char_p),
                ("Flags", c_uint32), ("MemberCount", c_uint32),
                ("Members", POINTER(AxMemberDesc)), ("ImplCount", c_uint32),
                ("Impls", POINTER(AxImplDesc))]


class AxTypeLibDesc(Structure):
    _fields_ = [("Name", c_char_p), ("LibId", GUID), ("MajorVersion", c_uint16),
                ("MinorVersion", c_uint16), ("Lcid", c_uint32), ("HelpString", c_char_p),
                ("TypeCount", c_uint32), ("Types", POINTER(AxTypeDesc))]


class AutomationError(Exception):
    """A failed call: `status` is the 32-bit status code, `description` the server's message
    for an automation error (DISP_E_EXCEPTION), or the runtime's text for the status."""

    def __init__(self, status, description):
        super().__init__("%s (0x%08X)" % (description, status & 0xFFFFFFFF))
        self.status = status
        self.description = description


_runtime = None
# The installation replaces this line with the installed runtime's path.
_DEFAULT_RUNTIME = "libvaneauto.so"


def load(path=None):
    """Loads the runtime library (once); returns its ctypes handle."""
    global _runtime
    if _runtime is not None:
        return _runtime
    lib = ctypes.CDLL(path or os.environ.get("VANEAUTO_LIBRARY") or _DEFAULT_RUNTIME)
    lib.AxStatusText.restype = c_char_p
    lib.AxStatusText.argtypes = [c_int32]
    lib.AxAllocStringLen.restype = c_void_p
    lib.AxAllocStringLen.argtypes = [c_char_p, c_uint32]
    lib.AxFreeString.argtypes = [c_void_p]
    lib.AxStringLen.restype = c_uint32
    lib.AxStringLen.argtypes = [c_void_p]
    lib.AxVariantClear.argtypes = [POINTER(VARIANT)]
    lib.AxClearExcepInfo.argtypes = [POINTER(EXCEPINFO)]
    lib.AxCreateObject.restype = c_int32
    lib.AxCreateObject.argtypes = [c_char_p, POINTER(GUID), POINTER(c_void_p)]
    lib.AxPumpMessages.restype = c_int32
    lib.AxPumpMessages.argtypes = [c_int32]
    _runtime = lib
    return lib


def _guid(name):
    return GUID.in_dll(load(), name)


def _text(bstr):
    if not bstr:
        return ""
    length = load().AxStringLen(bstr)
    return ctypes.string_at(bstr, length).decode("utf-8", "replace")


def _new_text(value):
    data = value.encode("utf-8")
    return load().AxAllocStringLen(data, len(data))


def _check(status, excepinfo=None):
    if status >= 0:
        return
    description = None
    if status == DISP_E_EXCEPTION and excepinfo is not None and excepinfo.bstrDescription:
        description = _text(excepinfo.bstrDescription)
    if excepinfo is not None:
        load().AxClearExcepInfo(byref(excepinfo))
    raise AutomationError(status, description or load().AxStatusText(status).decode())


def _slot(ptr, index, restype, *argtypes):
    """Function `index` of the table of interface pointer `ptr`."""
    table = cast(cast(ptr, POINTER(c_void_p))[0], POINTER(c_void_p))
    return CFUNCTYPE(restype, c_void_p, *argtypes)(table[index])


def _add_ref(ptr):
    _slot(ptr, 1, c_uint32)(ptr)


def _release(ptr):
    _slot(ptr, 2, c_uint32)(ptr)


def _query(ptr, iid):
    out = c_void_p()
    status = _slot(ptr, 0, c_int32, POINTER(GUID), POINTER(c_void_p))(ptr, byref(iid), byref(out))
    _check(status)
    return out


def _from_variant(v):
    """The Python value of a variant (looking through references); a dispatch reference becomes
    a Dispatch holding a reference of its own."""
    vt = v.vt
    if vt & VT_BYREF:
        base = vt & ~VT_BYREF
        if base == VT_VARIANT:
            return _from_variant(cast(v.u.ptr, POINTER(VARIANT))[0])
        ctype = {VT_I2: c_int16, VT_I4: c_int32, VT_BOOL: c_int16, VT_BSTR: c_void_p,
                 VT_DISPATCH: c_void_p}[base]
        inner = VARIANT(vt=base)
        value = cast(v.u.ptr, POINTER(ctype))[0]
        if base in (VT_BSTR, VT_DISPATCH):
            inner.u.ptr = value
        elif base == VT_I4:
            inner.u.lVal = value
        else:
            inner.u.iVal = value
        return _from_variant(inner)
    if vt == VT_EMPTY:
        return None
    if vt == VT_I2:
        return v.u.iVal
    if vt == VT_I4:
        return v.u.lVal
    if vt == VT_BOOL:
        return v.u.boolVal != 0
    if vt == VT_BSTR:
        return _text(v.u.ptr)
    if vt == VT_DISPATCH:
        if not v.u.ptr:
            return None
        _add_ref(v.u.ptr)
        return Dispatch(c_void_p(v.u.ptr))
    raise AutomationError(-0x7FFDFFF8, "unsupported variant type %d" % vt)


def _to_variant(value, v, owned_texts):
    """Fills variant v with a Python value, borrowing interface references; texts allocated for
    it are listed in owned_texts for the caller to free."""
    if value is None:
        v.vt = VT_EMPTY
    elif isinstance(value, bool):
        v.vt = VT_BOOL
        v.u.boolVal = -1 if value else 0
    elif isinstance(value, int):
        v.vt = VT_I4
        v.u.lVal = value if -2**31 <= value < 2**31 else 0
        if not -2**31 <= value < 2**31:
            raise OverflowError("%d does not fit a 32-bit integer" % value)
    elif isinstance(value, str):
        v.vt = VT_BSTR
        v.u.ptr = _new_text(value)
        owned_texts.append(v.u.ptr)
    elif isinstance(value, Dispatch):
        v.vt = VT_DISPATCH
        v.u.ptr = value._ptr.value
    else:
        raise TypeError("no automation type for %r" % (value,))


class _TypeInfo:
    """The members of one interface, by lower-case name and by DISPID."""

    def __init__(self, desc, lib):
        self.desc = desc
        self.lib = lib
        self.name = desc.Name.decode()
        self.by_name = {}
        self.by_id = {}
        for i in range(desc.MemberCount):
            m = desc.Members[i]
            name = m.Name.decode()
            self.by_name.setdefault(name.lower(), {})[m.InvokeKind] = m
            self.by_id.setdefault(m.MemberId, name)

    def source_interface(self):
        """The default event interface of the class whose default interface this is."""
        for i in range(self.lib.TypeCount):
            t = self.lib.Types[i]
            if t.Kind != TKIND_COCLASS:
                continue
            impls = [t.Impls[k] for k in range(t.ImplCount)]
            if any(im.InterfaceName.decode() == self.name and
                   not im.Flags & IMPLTYPEFLAG_FSOURCE for im in impls):
                for im in impls:
                    if im.Flags & IMPLTYPEFLAG_FSOURCE and im.Flags & IMPLTYPEFLAG_FDEFAULT:
                        return self._type_named(im.InterfaceName.decode())
        return None

    def _type_named(self, name):
        for i in range(self.lib.TypeCount):
            if self.lib.Types[i].Name.decode() == name:
                return _TypeInfo(self.lib.Types[i], self.lib)
        return None


class Dispatch:
    """An automation object: properties as attributes, methods by name. Holds one reference,
    released when the wrapper goes (or by release())."""

    def __init__(self, ptr):
        object.__setattr__(self, "_ptr", ptr)
        object.__setattr__(self, "_info", self._load_type_info())

    def _load_type_info(self):
        info = c_void_p()
        _check(_slot(self._ptr, 4, c_int32, c_uint32, c_uint32, POINTER(c_void_p))(
            self._ptr, 0, 0, byref(info)))
        try:
            desc = POINTER(AxTypeDesc)()
            lib = POINTER(AxTypeLibDesc)()
            _check(_slot(info, 3, c_int32, POINTER(POINTER(AxTypeDesc)))(info, byref(desc)))
            _check(_slot(info, 4, c_int32, POINTER(POINTER(AxTypeLibDesc)))(info, byref(lib)))
            return _TypeInfo(desc[0], lib[0])
        finally:
            _release(info)

    @property
    def type_name(self):
        return self._info.name

    def members(self):
        """The member names in the order of the interface."""
        return list(dict.fromkeys(self._info.by_id[k] for k in sorted(self._info.by_id)))

    def release(self):
        ptr = self._ptr
        if ptr:
            object.__setattr__(self, "_ptr", None)
            _release(ptr)

    def __del__(self):
        try:
            self.release()
        except Exception:
            pass

    def _member(self, name, kind):
        kinds = self._info.by_name.get(name.lower())
        if not kinds:
            raise AttributeError("%s has no member %s" % (self._info.name, name))
        return kinds.get(kind)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        func = self._member(name, INVOKE_FUNC)
        if func is not None:
            return lambda *args: self._invoke(func, DISPATCH_METHOD, args)
        getter = self._member(name, INVOKE_PROPERTYGET)
        if getter is None:
            raise AttributeError("%s.%s cannot be read" % (self._info.name, name))
        return self._invoke(getter, DISPATCH_PROPERTYGET, ())

    def __setattr__(self, name, value):
        setter = self._member(name, INVOKE_PROPERTYPUT)
        if setter is None:
            raise AttributeError("%s.%s cannot be written" % (self._info.name, name))
        self._invoke(setter, DISPATCH_PROPERTYPUT, (value,))

    def invoke(self, dispid, flags, *args):
        """A call by DISPID with variants built from the arguments as they are."""
        return self._raw_invoke(dispid, flags, list(args), [])[0]

    def _invoke(self, member, flags, args):
        params = [member.Params[i] for i in range(member.ParamCount)]
        explicit = [p for p in params if not p.Flags & PARAMFLAG_FRETVAL]
        outs = [i for i, p in enumerate(explicit) if p.Flags & PARAMFLAG_FOUT]
        if len(args) != len(explicit) - len(outs):
            raise TypeError("%s takes %d arguments" % (member.Name.decode(),
                                                       len(explicit) - len(outs)))
        # Out parameters are variants of the caller's, passed by reference.
        out_vars = {i: VARIANT() for i in outs}
        given = iter(args)
        values = [("out", out_vars[i]) if i in out_vars else ("in", next(given))
                  for i in range(len(explicit))]
        result, outs_values = self._raw_invoke(member.MemberId, flags, values, outs)
        if outs:
            return (result,) + tuple(outs_values)
        return result

    def _raw_invoke(self, dispid, flags, values, outs):
        lib = load()
        count = len(values)
        argv = (VARIANT * max(count, 1))()
        owned_texts = []
        out_list = []
        try:
            for i, item in enumerate(values):
                kind, value = item if isinstance(item, tuple) else ("in", item)
                if kind == "out":
                    argv[i].vt = VT_BYREF | VT_VARIANT
                    argv[i].u.ptr = ctypes.addressof(value)
                    out_list.append(value)
                else:
                    _to_variant(value, argv[i], owned_texts)
            params = DISPPARAMS(argv, None, count, 0)
            result = VARIANT()
            excepinfo = EXCEPINFO()
            arg_err = c_uint32(0)
            invoke = _slot(self._ptr, 6, c_int32, c_int32, c_void_p, c_uint32, c_uint16,
                           POINTER(DISPPARAMS), POINTER(VARIANT), POINTER(EXCEPINFO),
                           POINTER(c_uint32))
            status = invoke(self._ptr, dispid, None, 0, flags, byref(params), byref(result),
                            byref(excepinfo), byref(arg_err))
            _check(status, excepinfo)
            try:
                converted = _from_variant(result)
                out_values = [_from_variant(v) for v in out_list]
            finally:
                lib.AxVariantClear(byref(result))
                for v in out_list:
                    lib.AxVariantClear(byref(v))
            return converted, out_values
        finally:
            for text in owned_texts:
                lib.AxFreeString(text)


def create(prog_id_or_clsid):
    """A new object of a registered class, by programmatic identifier or braced class
    identifier."""
    ptr = c_void_p()
    _check(load().AxCreateObject(prog_id_or_clsid.encode(), byref(_guid("IID_IDispatch")),
                                 byref(ptr)))
    return Dispatch(ptr)


def pump(timeout_ms=0):
    """Waits up to timeout_ms (negative: without limit) for events of the objects this thread
    created and delivers them; returns how many were delivered."""
    return load().AxPumpMessages(timeout_ms)


_QI = CFUNCTYPE(c_int32, c_void_p, POINTER(GUID), POINTER(c_void_p))
_REF = CFUNCTYPE(c_uint32, c_void_p)
_COUNT = CFUNCTYPE(c_int32, c_void_p, POINTER(c_uint32))
_TYPEINFO = CFUNCTYPE(c_int32, c_void_p, c_uint32, c_uint32, POINTER(c_void_p))
_NAMES = CFUNCTYPE(c_int32, c_void_p, c_void_p, POINTER(c_char_p), c_uint32, c_uint32,
                   POINTER(c_int32))
_INVOKE = CFUNCTYPE(c_int32, c_void_p, c_int32, c_void_p, c_uint32, c_uint16,
                    POINTER(DISPPARAMS), POINTER(VARIANT), c_void_p, POINTER(c_uint32))


class _DispatchTable(Structure):
    _fields_ = [("QueryInterface", _QI), ("AddRef", _REF), ("Release", _REF),
                ("GetTypeInfoCount", _COUNT), ("GetTypeInfo", _TYPEINFO),
                ("GetIDsOfNames", _NAMES), ("Invoke", _INVOKE)]


class _SinkObject(Structure):
    _fields_ = [("table", POINTER(_DispatchTable))]


class _Sink:
    """A dispatch object made in Python: each event call runs the handler's method of the
    event's name with the event's arguments (handlers without it are skipped)."""

    def __init__(self, handler, events):
        self.handler = handler
        self.events = events
        self.refs = 0
        self.table = _DispatchTable(_QI(self._query), _REF(self._add_ref), _REF(self._release),
                                    _COUNT(lambda this, count: -0x7FFFBFFF),
                                    _TYPEINFO(lambda this, i, lcid, out: -0x7FFFBFFF),
                                    _NAMES(lambda this, r, names, n, lcid, ids:
                                           DISP_E_UNKNOWNNAME),
                                    _INVOKE(self._invoke))
        self.obj = _SinkObject(ctypes.pointer(self.table))

    @property
    def pointer(self):
        return c_void_p(ctypes.addressof(self.obj))

    def _query(self, this, iid, out):
        wanted = iid[0]
        if wanted in (_guid("IID_IUnknown"), _guid("IID_IDispatch"), self.events.desc.Guid):
            out[0] = this
            self.refs += 1
            return S_OK
        out[0] = None
        return E_NOINTERFACE

    def _add_ref(self, this):
        self.refs += 1
        return self.refs

    def _release(self, this):
        self.refs -= 1
        return self.refs

    def _invoke(self, this, dispid, riid, lcid, flags, params, result, excepinfo, arg_err):
        name = self.events.by_id.get(dispid)
        if name is None:
            return DISP_E_MEMBERNOTFOUND
        method = getattr(self.handler, name, None)
        if method is None:
            return S_OK
        try:
            p = params[0]
            args = [_from_variant(p.rgvarg[i]) for i in range(p.cArgs)]
            method(*args)
        except Exception:
            traceback.print_exc(file=sys.stderr)
            return DISP_E_EXCEPTION
        return S_OK


class Connection:
    """A sink connected to an object's event interface; disconnect() ends it."""

    def __init__(self, point, sink, cookie):
        self._point = point
        self._sink = sink
        self._cookie = cookie

    def disconnect(self):
        if self._point is None:
            return
        status = _slot(self._point, 6, c_int32, c_uint32)(self._point, self._cookie)
        _release(self._point)
        self._point = None
        _check(status)


def connect(obj, handler):
    """Connects `handler` to the default event interface of `obj`: each event calls the
    handler's method of that name. Returns the Connection (keep it while events are wanted)."""
    events = obj._info.source_interface()
    if events is None:
        raise AutomationError(-0x7FFBFE00, "%s raises no events" % obj.type_name)
    container = _query(obj._ptr, _guid("IID_IConnectionPointContainer"))
    try:
        point = c_void_p()
        _check(_slot(container, 4, c_int32, POINTER(GUID), POINTER(c_void_p))(
            container, byref(events.desc.Guid), byref(point)))
    finally:
        _release(container)
    sink = _Sink(handler, events)
    cookie = c_uint32()
    status = _slot(point, 5, c_int32, c_void_p, POINTER(c_uint32))(point, sink.pointer,
                                                                   byref(cookie))
    if status < 0:
        _release(point)
        _check(status)
    return Connection(point, sink, cookie.value)
