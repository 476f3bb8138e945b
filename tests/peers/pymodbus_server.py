#!/usr/bin/python3
"""A real Modbus peer for the tests: Debian's pymodbus as a slave.

usage: pymodbus_server.py rtu|ascii|tcp|udp PORT_OR_DEVICE [--unit N]
Holding register i holds 10*i, input register i holds 1000+i, coil i is i%2,
discrete input i is (i%3 == 0), for i in 0..199. Prints 'ready' when serving.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server.async_io import (ModbusSerialServer, ModbusTcpServer,
                                      ModbusUdpServer)

logging.basicConfig(level=logging.CRITICAL)


async def main():
    kind, where = sys.argv[1], sys.argv[2]
    unit = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--unit" else 1
    n = 200
    store = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(n)]),
        co=ModbusSequentialDataBlock(0, [i % 2 for i in range(n)]),
        hr=ModbusSequentialDataBlock(0, [10 * i for i in range(n)]),
        ir=ModbusSequentialDataBlock(0, [1000 + i for i in range(n)]),
        zero_mode=True)
    context = ModbusServerContext(slaves={unit: store}, single=False)
    identity = ModbusDeviceIdentification(info_name={
        "VendorName": "pymodbus", "ProductCode": "PM", "MajorMinorRevision": "3.0"})
    if kind in ("rtu", "ascii"):
        framer = ModbusRtuFramer if kind == "rtu" else ModbusAsciiFramer
        server = ModbusSerialServer(context, framer, identity=identity, port=where,
                                    baudrate=19200, timeout=0.005,
                                    ignore_missing_slaves=True)
    elif kind == "tcp":
        server = ModbusTcpServer(context, identity=identity, address=("127.0.0.1", int(where)),
                                 ignore_missing_slaves=True)
    else:
        server = ModbusUdpServer(context, identity=identity, address=("127.0.0.1", int(where)),
                                 ignore_missing_slaves=True)
    if kind in ("rtu", "ascii"):
        await server.start()
        if server.transport is None:
            sys.exit("cannot open " + where)
    print("ready", flush=True)
    await server.serve_forever()


asyncio.run(main())
