/* A libmodbus client reading R holding registers of slave 1 N times; prints
 * tx/s. Over TCP on loopback, or over RTU on a serial device.
 * usage: client PORT N R
 *        client DEVICE BAUD PARITY N R   (PARITY: N, E or O) */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        fprintf(stderr, "usage: client PORT N R | client DEVICE BAUD PARITY N R\n");
        return 2;
    }
    modbus_t* ctx = argc == 4 ? modbus_new_tcp("127.0.0.1", atoi(argv[1]))
                              : modbus_new_rtu(argv[1], atoi(argv[2]), argv[3][0], 8, 1);
    int n = atoi(argv[argc - 2]), r = atoi(argv[argc - 1]);
    if (n < 1 || r < 1 || r > 125) return 2;
    if (!ctx || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
        fprintf(stderr, "connect failed: %s\n", modbus_strerror(errno));
        return 1;
    }
    uint16_t regs[125];
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < n; ++i)
        if (modbus_read_registers(ctx, 0, r, regs) != r) {
            fprintf(stderr, "read failed: %s\n", modbus_strerror(errno));
            return 1;
        }
    clock_gettime(CLOCK_MONOTONIC, &b);
    double secs = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    printf("tx/s: %.1f\n", n / secs);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
