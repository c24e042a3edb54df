// The block format: integrity codes and the family of block senders.
#include "xmodem/xmodem.h"

#include "serial/serial.h"

enum {
    CRC_POLY = 0x1021,
    CRC_TOP_BIT = 0x8000,
    LOW_BYTE = 0xFF,
};

uint8_t file_buf[LONG_BLOCK];
uint8_t block_buf[LONG_BLOCK];

uint16_t crc16(const uint8_t *data, int16_t count)
{
    uint16_t crc = 0;
    for (int16_t i = 0; i < count; i++) {
        crc ^= (uint16_t)(data[i] << BITS_PER_BYTE);
        for (int bit = 0; bit < BITS_PER_BYTE; bit++) {
            if (crc & CRC_TOP_BIT)
                crc = (uint16_t)((crc << 1) ^ CRC_POLY);
            else
                crc = (uint16_t)(crc << 1);
        }
    }
    return crc;
}

uint8_t checksum8(const uint8_t *data, int count)
{
    uint8_t sum = 0;
    for (int i = 0; i < count; i++)
        sum = (uint8_t)(sum + data[i]);
    return sum;
}

// The three block layouts differ only in these.
struct block_layout {
    uint8_t header;
    const uint8_t *data;
    uint16_t size;
    bool crc_p;
};

enum { LAYOUT_1K, LAYOUT_CRC, LAYOUT_SUM };
static const block_layout layout_table[] = {
    {STX, file_buf, LONG_BLOCK, true},
    {SOH, block_buf, SHORT_BLOCK, true},
    {SOH, block_buf, SHORT_BLOCK, false},
};

static void send_block(const block_layout *layout, uint8_t number)
{
    uint16_t crc = layout->crc_p ? crc16(layout->data, (int16_t)layout->size) : 0;
    send_byte(layout->header);
    send_byte(number);
    send_byte((uint8_t)(number ^ NUMBER_MASK));
    uint8_t sum = 0;
    for (uint16_t i = 0; i < layout->size; i++) {
        send_byte(layout->data[i]);
        sum = (uint8_t)(sum + layout->data[i]);
    }
    if (layout->crc_p) {
        send_byte((uint8_t)(crc >> BITS_PER_BYTE));
        send_byte((uint8_t)(crc & LOW_BYTE));
    } else {
        send_byte(sum);
    }
}

void send_block_1k(uint8_t number) { send_block(&layout_table[LAYOUT_1K], number); }
void send_block_crc(uint8_t number) { send_block(&layout_table[LAYOUT_CRC], number); }
void send_block_sum(uint8_t number) { send_block(&layout_table[LAYOUT_SUM], number); }
