/* A libmodbus RTU client reading R holding registers of slave 1 N times;
 * prints tx/s.
 * usage: rtu_client DEVICE BAUD PARITY N R   (PARITY: N, E or O) */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: rtu_client DEVICE BAUD PARITY N R\n");
        return 2;
    }
    int baud = atoi(argv[2]), n = atoi(argv[4]), r = atoi(argv[5]);
    if (n < 1 || r < 1 || r > 125) return 2;
    modbus_t* ctx = modbus_new_rtu(argv[1], baud, argv[3][0], 8, 1);
    if (!ctx || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
        fprintf(stderr, "cannot open %s: %s\n", argv[1], modbus_strerror(errno));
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
