// The block format: integrity codes and the family of block senders.
#include "xmodem/xmodem.h"

#include <inttypes.h>

#include "platform/pc.h"
#include "serial/serial.h"

enum {
    LOW_BYTE = 0xFF,
    // The polynomial 0x1021 = x^16 + x^12 + x^5 + 1, by its taps.
    CRC_TAP_HIGH = 12,
    CRC_TAP_LOW = 5,
    LOW_NIBBLE_SHIFT = 4,
};

uint8_t file_buf[LONG_BLOCK];
uint8_t block_buf[LONG_BLOCK];

// CRC-16 with the polynomial x^16 + x^12 + x^5 + 1 (0x1021), high bit
// first, starting from 0.  Eight shift-and-xor steps of the bit-by-bit
// division fold into these few shifts for a whole byte: the polynomial's
// taps at bits 12 and 5 are where the byte's feedback lands, and its high
// nibble feeds back once more into the low one.  The result equals the
// bit-by-bit division for every input (the tests hold the two side by
// side), with no table and no branch.
uint16_t crc16(const uint8_t *data, int16_t count)
{
    uint16_t crc = 0;
    for (int16_t i = 0; i < count; i++) {
        crc = (uint16_t)((crc >> BITS_PER_BYTE) | (crc << BITS_PER_BYTE));
        crc ^= data[i];
        crc ^= (uint16_t)((crc & LOW_BYTE) >> LOW_NIBBLE_SHIFT);
        crc ^= (uint16_t)(crc << CRC_TAP_HIGH);
        crc ^= (uint16_t)((crc & LOW_BYTE) << CRC_TAP_LOW);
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

void count_block(int32_t *bytes_so_far, int size)
{
    *bytes_so_far = (int32_t)((uint32_t)*bytes_so_far + (uint32_t)size);
    console_printf("Successful. Bytes so far: %" PRId32, *bytes_so_far);
}
