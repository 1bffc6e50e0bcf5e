#include "protocol/Ovax_proto.h"

#include <array>
#include <stdexcept>

#include "port/Ovax_ser_com.h"

namespace {

// CRC-8 of the SMBus packet error code: x^8 + x^2 + x + 1, initial 0, MSB first.
constexpr std::array<std::uint8_t, 256> make_crc_table()
{
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        auto r = static_cast<std::uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            r = static_cast<std::uint8_t>((r & 0x80) ? (r << 1) ^ 0x07 : r << 1);
        t[static_cast<std::size_t>(i)] = r;
    }
    return t;
}
constexpr auto crc_table = make_crc_table();

constexpr std::uint8_t end_byte = 0xFF;
constexpr std::uint8_t cmd_identity = 0x3F;
constexpr std::uint8_t cmd_firmware = 0x3E;
constexpr std::uint8_t cmd_eeprom_select = 0xA0;
constexpr std::uint8_t cmd_eeprom_data = 0xA1;
constexpr std::uint16_t no_eeprom_address = 0xFFFF;

// Clears a flag for a scope and puts the saved value back on every way out.
class flag_cleared {
public:
    explicit flag_cleared(bool& f) : flag(f), saved(f) { flag = false; }
    ~flag_cleared() { flag = saved; }
    flag_cleared(const flag_cleared&) = delete;
    flag_cleared& operator=(const flag_cleared&) = delete;

private:
    bool& flag;
    bool saved;
};

} // namespace

ovax_protocol::ovax_protocol() = default;

ovax_protocol::~ovax_protocol()
{
    // The port goes first, then the log and the texts.
    port.reset();
}

std::uint8_t ovax_protocol::crc8(const vbyte& bytes)
{
    std::uint8_t r = 0;
    for (std::uint8_t b : bytes)
        r = crc_table[static_cast<std::uint8_t>(r ^ b)];
    return r;
}

std::uint8_t ovax_protocol::additive_checksum(const vbyte& bytes)
{
    std::uint8_t s = 0;
    for (std::uint8_t b : bytes)
        s = static_cast<std::uint8_t>(s + b);
    return static_cast<std::uint8_t>(-s);
}

std::uint8_t ovax_protocol::checksum(const vbyte& bytes) const
{
    return crc_checksum ? crc8(bytes) : additive_checksum(bytes);
}

std::uint8_t ovax_protocol::frame_checksum(vbyte& frame)
{
    std::uint8_t k = checksum(frame);
    frame.push_back(k);
    return k;
}

bool ovax_protocol::check_word_reply(const vbyte& sent, const vbyte& answered) const
{
    if (sent.size() < 2 || answered.size() < 4)
        return false;
    return checksum({sent[0], sent[1], answered[1], answered[2]}) == answered[3];
}

vbyte ovax_protocol::build_request(std::uint8_t command, bool read, vbyte data, std::uint16_t length)
{
    vbyte frame;
    frame.reserve(std::size_t{length} + 3);
    frame.push_back(static_cast<std::uint8_t>((address & 0xFF) | (read ? 1 : 0)));
    frame.push_back(command);
    for (std::uint16_t i = 0; i < length; ++i)
        frame.push_back(read ? static_cast<std::uint8_t>((i + 2) & 0xFF) : data.at(i));
    if (bus_timers) {
        if (checksums) {
            if (read)
                frame.push_back(end_byte);
            else
                frame_checksum(frame);
        } else if (read) {
            frame.back() = end_byte;
        }
    }
    return frame;
}

void ovax_protocol::notify(const transaction& t) const
{
    if (observer)
        observer(t.first, t.second, t.third);
}

transaction ovax_protocol::exchange(vbyte frame, bool read, std::uint16_t length)
{
    if (!port_ready()) {
        // Nothing can go out: touch no port and report the missing port.
        last_error = err_no_port;
        transaction t;
        notify(t);
        return t;
    }
    return bus_timers ? exchange_timed(frame, read) : exchange_untimed(frame, read, length);
}

transaction ovax_protocol::exchange_timed(const vbyte& frame, bool read)
{
    transaction t;
    const std::size_t n = frame.size();
    try {
        bool stopped = false;  // a write the supply ended early with 0xFF
        for (std::size_t i = 0; i < n && !stopped; ++i) {
            if (i == n - 1 && read) {
                if (checksums && !check_word_reply(t.first, t.second))
                    throw ovax_com_except(err_crc);
                t.first.push_back(end_byte);
                port->write_byte(end_byte);
                continue;
            }
            t.first.push_back(frame[i]);
            const std::uint8_t a = port->transfer_byte(frame[i]);
            t.second.push_back(a);
            const auto index = static_cast<std::uint8_t>(i & 0xFF);
            bool bad = read ? (i == 0 && a != 0x00) : (a != index && a != 0xFF);
            if (bad)
                throw ovax_com_except(err_ack);
            // At offsets 255, 511, ... 0xFF is the acknowledge itself; taking it as the
            // stop would cut a long block write short and report success.
            stopped = !read && a == 0xFF && index != 0xFF;
        }
        last_error = err_none;
    } catch (ovax_com_except& e) {
        last_error = e.code;
        try {
            // The recovery's answers stay in third, ahead of the trailing bytes.
            port->resync(t.first, t.third);
        } catch (...) {
            // The bytes already went out: keep their record for the monitor.
            notify(t);
            transaction_log.push_back(t);
            throw;
        }
    }
    vbyte trailing = port->read(10);
    t.third.insert(t.third.end(), trailing.begin(), trailing.end());
    notify(t);
    return t;
}

transaction ovax_protocol::exchange_untimed(const vbyte& frame, bool read, std::uint16_t length)
{
    transaction t;
    t.first = frame;
    const int expected = read ? length + 1 : length + 2;
    try {
        t.second = port->write_read(frame, expected);
        last_error = err_none;
    } catch (const std::exception&) {
        t.third = port->read(20);
    }
    if (t.second.empty())
        last_error = err_no_reply;
    notify(t);
    return t;
}

int ovax_protocol::word_access(int command, bool read, std::uint16_t& data, bool& complete)
{
    vbyte bytes;
    if (!read)
        bytes = {static_cast<std::uint8_t>(data & 0xFF), static_cast<std::uint8_t>(data >> 8)};
    const std::uint16_t n = (!read || bus_timers) ? 2 : 0;
    const bool checked_reply = bus_timers && checksums;
    vbyte request = build_request(static_cast<std::uint8_t>(command & 0xFF), read, bytes, n);
    transaction t = exchange(std::move(request), read, 2);
    complete = false;
    if (read) {
        // A reply carries the word when it is complete: ack, low, high; in the checksum
        // layout also the checksum byte, verified by the exchange. Three answers there
        // mean the checksum never came, so the word is not trusted.
        const vbyte& s = t.second;
        complete = checked_reply ? (s.size() == 4 && last_error == err_none) : s.size() == 3;
        if (complete)
            data = static_cast<std::uint16_t>(s[1] | (s[2] << 8));
    }
    transaction_log.push_back(std::move(t));
    return last_error;
}

int ovax_protocol::word_command(int command, bool read, std::uint16_t& data)
{
    bool complete = false;
    return word_access(command, read, data, complete);
}

bool ovax_protocol::select_eeprom(std::uint8_t addr)
{
    if (addr != eeprom_address) {
        std::uint16_t word = addr;
        if (word_command(cmd_eeprom_select, false, word) == err_none)
            eeprom_address = addr;
    }
    return addr == eeprom_address;
}

int ovax_protocol::eeprom_word(std::uint8_t addr, bool read, std::uint16_t& data)
{
    if (!select_eeprom(addr))
        return last_error;
    return word_command(cmd_eeprom_data, read, data);
}

int ovax_protocol::eeprom_byte(std::uint8_t addr, bool read, std::uint8_t& data)
{
    if (!select_eeprom(addr))
        return last_error;
    std::uint16_t w = 0;
    if (!read) {
        bool complete = false;
        if (word_access(cmd_eeprom_data, true, w, complete) != err_none)
            return last_error;
        if (!complete) {
            // Writing without the old low byte would put a made-up high byte into the
            // EEPROM word: report the short reply and write nothing.
            last_error = err_no_reply;
            return last_error;
        }
    }
    w = static_cast<std::uint16_t>(((w & 0xFF) << 8) | data);
    word_command(cmd_eeprom_data, read, w);
    data = static_cast<std::uint8_t>(w & 0xFF);
    return last_error;
}

int ovax_protocol::block_command(std::uint8_t command, bool read, vbyte& data, std::uint16_t length)
{
    if (read && length == 0)
        throw std::invalid_argument("A block read must ask for 1 byte or more.");
    flag_cleared no_checksums(checksums);
    if (!read)
        length = static_cast<std::uint16_t>(data.size());
    if (!read && data.size() > 0xFFFF)
        throw std::invalid_argument("A block write can carry at most 65535 bytes.");
    const std::uint16_t n = (!read || bus_timers) ? length : 0;
    vbyte request = build_request(command, read, data, n);
    transaction t = exchange(std::move(request), read, length);
    transaction_log.push_back(t);
    if (read) {
        data = std::move(t.second);
        if (!data.empty())
            data.erase(data.begin());
    }
    return last_error;
}

void ovax_protocol::set_modes(bool timers, bool sums)
{
    bus_timers = timers;
    checksums = sums;
}

void ovax_protocol::get_modes(bool& timers, bool& sums) const
{
    timers = bus_timers;
    sums = checksums;
}

void ovax_protocol::close()
{
    if (port)
        port->close();
    connected = false;
}

std::uint16_t ovax_protocol::firmware_revision()
{
    if (firmware_cache != 0)
        return static_cast<std::uint16_t>(firmware_cache);
    std::uint16_t w = 0;
    if (word_command(cmd_firmware, true, w) != err_none)
        return 0;
    firmware_cache = w;
    return w;
}

std::int8_t ovax_protocol::read_identity()
{
    vbyte block;
    block_command(cmd_identity, true, block, 16);
    std::string m, s;
    if (last_error == err_none && block.size() == 16) {
        m.assign(block.begin(), block.begin() + 7);
        s.assign(block.begin() + 8, block.end());
    }
    model_cache = std::move(m);
    serial_cache = std::move(s);
    crc_checksum = !(!model_cache.empty() && model_cache[0] == 'U');
    return last_error;
}

std::string ovax_protocol::model()
{
    if (model_cache.empty())
        read_identity();
    return model_cache;
}

std::string ovax_protocol::serial_number()
{
    if (serial_cache.empty())
        read_identity();
    return serial_cache;
}

std::int8_t ovax_protocol::refresh_identity()
{
    transaction_log.clear();
    firmware_cache = 0;
    eeprom_address = no_eeprom_address;
    model_cache.clear();
    serial_cache.clear();
    firmware_revision();
    if (last_error == err_none)
        read_identity();
    return last_error;
}

bool ovax_protocol::connect(std::string name)
{
    last_error = err_none;
    firmware_cache = 0;
    if (!port)
        port = make_port ? make_port() : std::make_unique<ovax_ser_com>();
    else
        port->close();
    if (!port->open(name)) {
        last_error = err_no_port;
        connected = false;
        return false;
    }
    vbyte sent, received;
    try {
        port->resync(sent, received);
    } catch (...) {
        // Sync bytes that went out before the device failed are still traffic.
        if (!sent.empty() || !received.empty())
            transaction_log.push_back({sent, {}, received});
        throw;
    }
    transaction_log.push_back({std::move(sent), {}, std::move(received)});
    port_name = name;
    connected = true;
    {
        // Identification reads go out without checksum bytes whatever the setting.
        flag_cleared no_checksums(checksums);
        firmware_cache = firmware_revision();
        if (last_error == err_none)
            refresh_identity();
    }
    return last_error == err_none;
}

std::vector<std::string> ovax_protocol::scan_ports()
{
    std::vector<std::string> found;
    for (int n = 1; n <= 15; ++n) {
        std::string name = "COM" + std::to_string(n);
        try {
            if (connect(name))
                found.push_back(name);
        } catch (ovax_com_except&) {
            last_error = err_none;
        }
        close();
    }
    return found;
}
