/* A libmodbus TCP server with 1000 holding registers, for the throughput
 * comparison. usage: server PORT */
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int port = argc > 1 ? atoi(argv[1]) : 1502;
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    /* Only holding registers are allocated, and each one holds its own address, so reading
       register 5 returns 5. */
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 1000, 0);
    for (int i = 0; i < 1000; ++i) map->tab_registers[i] = (uint16_t)i;
    int s = modbus_tcp_listen(ctx, 1);
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        modbus_tcp_accept(ctx, &s);
        /* One client at a time: queries are answered until modbus_receive returns -1, and a return
           of 0 gets no reply. */
        for (;;) {
            uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            int rc = modbus_receive(ctx, query);
            if (rc > 0) modbus_reply(ctx, query, rc, map);
            else if (rc == -1) break;
        }
        /* Closes the accepted client's socket; the listening socket s stays open for the next
           accept. */
        close(modbus_get_socket(ctx));
    }
}
