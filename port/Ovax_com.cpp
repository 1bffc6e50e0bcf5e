#include "port/Ovax_com.h"

std::uint8_t ovax_com::transfer_byte(std::uint8_t b)
{
    write_byte(b);
    return read_byte();
}

vbyte ovax_com::write_read(vbyte block, int count)
{
    write(block);
    return read(count);
}

vbyte ovax_com::read_waiting()
{
    return {};
}
