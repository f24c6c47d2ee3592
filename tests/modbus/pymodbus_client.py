#!/usr/bin/python3
"""One Modbus TCP request through pymodbus, as a SCADA master would send it.

    pymodbus_client.py PORT UNIT VERB ARGS...

Verbs: read_coils A N, read_discrete_inputs A N, read_holding_registers A N,
read_input_registers A N, write_coil A 0|1, write_register A V,
write_coils A B..., write_registers A V..., device_id CODE OBJECT.
Prints "ok" and the values read (or the device objects as id=text), or
"exception N", or "no answer"; exits 0 in each of these cases.
"""
import logging
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.pdu import ExceptionResponse

logging.disable(logging.CRITICAL)


def main(argv):
    port, unit, verb, args = int(argv[1]), int(argv[2]), argv[3], [int(a) for a in argv[4:]]
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=3, retries=0)
    if not client.connect():
        print("cannot connect")
        return 1
    try:
        if verb == "device_id":
            rr = client.execute(ReadDeviceInformationRequest(read_code=args[0], object_id=args[1], slave=unit))
        elif verb in ("write_coils", "write_registers"):
            values = [bool(v) for v in args[1:]] if verb == "write_coils" else args[1:]
            rr = getattr(client, verb)(args[0], values, slave=unit)
        elif verb == "write_coil":
            rr = client.write_coil(args[0], bool(args[1]), slave=unit)
        else:
            rr = getattr(client, verb)(*args, slave=unit)
    except Exception:  # pymodbus reports a missing answer by raising
        print("no answer")
        return 0
    finally:
        client.close()
    if isinstance(rr, ExceptionResponse):
        print("exception", rr.exception_code)
    elif rr is None or (hasattr(rr, "isError") and rr.isError()):
        print("no answer")
    elif verb == "device_id":
        print("ok", " ".join("%d=%s" % (k, v.decode()) for k, v in sorted(rr.information.items())))
    elif verb.startswith("read_coils") or verb == "read_discrete_inputs":
        print("ok", " ".join(str(int(b)) for b in rr.bits[:args[1]]))
    elif verb.startswith("read_"):
        print("ok", " ".join(str(r) for r in rr.registers))
    else:
        print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
