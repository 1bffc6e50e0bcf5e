// What the serial port does the same way on every platform; the platform files give
// open, close, write_all and read_timed.

#include "port/Ovax_ser_com.h"

#include "port/Ovax_com_except.h"

namespace {

std::array<std::string, 16> make_port_names()
{
    std::array<std::string, 16> names;
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = "COM" + std::to_string(i + 1);
    return names;
}

} // namespace

const std::array<std::string, 16> port_names = make_port_names();

ovax_ser_com::ovax_ser_com()
{
    kind = "COM";
}

ovax_ser_com::ovax_ser_com(int index) : ovax_ser_com()
{
    open(port_names.at(static_cast<std::size_t>(index)));
}

ovax_ser_com::~ovax_ser_com()
{
    close();
}

void ovax_ser_com::write_byte(std::uint8_t b)
{
    if (!opened)
        return;
    if (!write_all(&b, 1))
        throw ovax_com_except(err_timeout);
}

void ovax_ser_com::write(vbyte block)
{
    if (!opened)
        return;
    if (!write_all(block.data(), block.size()))
        throw ovax_com_except(err_timeout);
}

std::uint8_t ovax_ser_com::read_byte()
{
    // Not open: no byte can be read; 0 is returned and nothing is thrown.
    if (!opened)
        return 0;
    vbyte b;
    read_timed(1, b);
    if (b.empty())
        throw ovax_com_except(err_timeout);
    return b[0];
}

vbyte ovax_ser_com::read(int count)
{
    vbyte got;
    if (opened)
        read_timed(count, got);
    return got;
}

void ovax_ser_com::resync(vbyte& sent, vbyte& received)
{
    // A peer that keeps answering with chunks that do not end in 0xF0, or a read that
    // keeps failing, would hold the caller for ever; after the bound the caller goes on
    // with its own error code.
    const auto give_up = std::chrono::steady_clock::now() + resync_bound;
    bool done = false;
    while (!done) {
        std::uint8_t sync = sync_byte;
        // A closed handle's value may since name another object: never write to it.
        if (!opened || !write_all(&sync, 1))
            throw ovax_com_except(err_no_port);
        sent.push_back(sync);
        vbyte got;
        if (read_timed(5, got)) {
            if (got.empty())
                done = true;
            for (std::uint8_t b : got) {
                received.push_back(b);
                done = (b == sync_byte);
            }
        }
        if (std::chrono::steady_clock::now() >= give_up)
            break;
    }
}

std::unique_ptr<ovax_com> ovax_ser_com::create(int index)
{
    return std::make_unique<ovax_ser_com>(index);
}
