// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include "port/Ovax_ser_com.h"
#include "tests/port_win/Win_lines.h"

#ifndef IOCTL_SERIAL_GET_DTRRTS
// Used where the Windows headers in use do not define this control code.
#define IOCTL_SERIAL_GET_DTRRTS CTL_CODE(FILE_DEVICE_SERIAL_PORT, 30, METHOD_BUFFERED, FILE_ANY_ACCESS)
#endif

namespace {

// The handle is borrowed: the port still owns it, so the tests must not close it. A closed port
// gives -1, the value of INVALID_HANDLE_VALUE.
HANDLE handle_of(const ovax_ser_com& port)
{
    return reinterpret_cast<HANDLE>(port.native_handle());
}

// A skip in SetUp also keeps the test body from running, so each test here can rely on name not
// being empty.
class Win32Com : public ::testing::Test {
protected:
    void SetUp() override
    {
        name = supply_port();
        if (name.empty())
            GTEST_SKIP() << "BRONTEL_SUPPLY_PORT names no simulated supply";
    }
    std::string name;
};

} // namespace

TEST_F(Win32Com, LineIsSetInFullWhateverItsStateBefore)
{
    // Leave the line as another program might: 4800 7E2 with every kind of flow control.
    HANDLE raw = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    DCB messy;
    ZeroMemory(&messy, sizeof messy);
    // GetCommState needs the structure's size filled in beforehand. Reading the present state
    // first means that just the fields below are changed.
    messy.DCBlength = sizeof messy;
    ASSERT_TRUE(GetCommState(raw, &messy));
    messy.BaudRate = CBR_4800;
    messy.ByteSize = 7;
    messy.Parity = EVENPARITY;
    messy.StopBits = TWOSTOPBITS;
    messy.fParity = 1;
    messy.fOutxCtsFlow = 1;
    messy.fOutX = 1;
    messy.fInX = 1;
    messy.fNull = 1;
    messy.fRtsControl = RTS_CONTROL_HANDSHAKE;
    messy.fDtrControl = DTR_CONTROL_HANDSHAKE;
    // A non-fatal check, so that the handle is closed even when the driver refuses these settings.
    EXPECT_TRUE(SetCommState(raw, &messy));
    // The raw handle was opened with share mode 0, so it has to be gone before the port under test
    // can open the same name.
    CloseHandle(raw);

    ovax_ser_com port;
    ASSERT_TRUE(port.open(name));
    DCB d;
    ZeroMemory(&d, sizeof d);
    d.DCBlength = sizeof d;
    ASSERT_TRUE(GetCommState(handle_of(port), &d));
    // Many DCB members are bit-fields, which a pointer cannot reach, so the table copies their
    // values beside their names and one loop can check them all.
    struct field {
        const char* name;
        unsigned long actual, expected;
        bool wine_reads_it;  // DTR and RTS cannot be read back on a pseudo-terminal
    };
    const field fields[] = {
        {"BaudRate", d.BaudRate, 9600, true},
        {"ByteSize", d.ByteSize, 8, true},
        {"Parity", d.Parity, NOPARITY, true},
        {"StopBits", d.StopBits, ONESTOPBIT, true},
        {"fBinary", d.fBinary, 1, true},
        {"fParity", d.fParity, 0, true},
        {"fOutxCtsFlow", d.fOutxCtsFlow, 0, true},
        {"fOutxDsrFlow", d.fOutxDsrFlow, 0, true},
        {"fDsrSensitivity", d.fDsrSensitivity, 0, true},
        {"fOutX", d.fOutX, 0, true},
        {"fInX", d.fInX, 0, true},
        {"fErrorChar", d.fErrorChar, 0, true},
        {"fNull", d.fNull, 0, true},
        {"fAbortOnError", d.fAbortOnError, 0, true},
        {"fDtrControl", d.fDtrControl, DTR_CONTROL_DISABLE, false},
        {"fRtsControl", d.fRtsControl, RTS_CONTROL_DISABLE, false},
    };
    const bool wine = under_wine();
    for (const field& f : fields) {
        // Under Wine the two rows marked false are passed over; on Windows every row is compared.
        if (f.wine_reads_it || !wine) {
            EXPECT_EQ(f.actual, f.expected) << f.name;
        }
    }

    COMMTIMEOUTS t;
    ZeroMemory(&t, sizeof t);
    ASSERT_TRUE(GetCommTimeouts(handle_of(port), &t));
    // A read of n bytes ends after a 20 ms gap between bytes, or after 20 ms times n plus 10 ms in
    // all: 210 ms for 10 bytes.
    EXPECT_EQ(t.ReadIntervalTimeout, 20u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 20u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 10u);
    // A write of n bytes may take 2 ms times n plus 1000 ms: 1600 ms for 300 bytes.
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 2u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);
}

TEST_F(Win32Com, DtrAndRtsAreHeldOff)
{
    if (under_wine())
        GTEST_SKIP() << "wine cannot read or set DTR and RTS on a pseudo-terminal";
    ovax_ser_com port;
    ASSERT_TRUE(port.open(name));
    // Starts with both tested bits set, so a call that reports success but fills in nothing still
    // fails the check.
    ULONG lines = 0xFFFF;
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(handle_of(port), IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &lines, sizeof lines, &got,
                                nullptr));
    EXPECT_EQ(lines & 0x3u, 0u);  // SERIAL_DTR_STATE | SERIAL_RTS_STATE
}

// The second port has to fail while the first holds the line, and the same object has to succeed
// once the first has closed, so a failed open must leave it usable.
TEST_F(Win32Com, ExclusiveWhileHeldAndFreeAfterClose)
{
    if (under_wine())
        GTEST_SKIP() << "wine does not enforce exclusive opens";
    ovax_ser_com port, other;
    ASSERT_TRUE(port.open(name));
    EXPECT_FALSE(other.open(name));
    port.close();
    EXPECT_TRUE(other.open(name));
}

TEST_F(Win32Com, NamesGoToTheSystemUnchanged)
{
    ovax_ser_com port;
    // For COM1 this opens \\.\COM1, so a prefix added by the port itself would spoil the name.
    EXPECT_TRUE(port.open("\\\\.\\" + name)) << "the device-namespace form is the user's to give";
    port.close();
    // The checks above have already run and their failures still count; the skip leaves out just
    // the part that opens by index.
    if (name != "COM1")
        GTEST_SKIP() << "the supply is not on COM1, so port_names[0] would reach a real port";
    ovax_ser_com by_index(0);
    EXPECT_TRUE(by_index.is_opened());
    // Index 0 is the same line as the supply, so it must be released before create(0) can open it
    // again.
    by_index.close();
    auto made = by_index.create(0);
    EXPECT_TRUE(made->is_opened());
    EXPECT_EQ(made->port_kind(), "COM");
}

// Uses no fixture, so it runs without a simulated supply. NUL and an ordinary file can both be
// opened by CreateFile, so the refusal has to come from a later step than the opening.
TEST(Win32NotSerial, DevicesThatTakeNoLineSettingsAreRefused)
{
    char dir[MAX_PATH];
    char file[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, dir), 0u);
    ASSERT_NE(GetTempFileNameA(dir, "brt", 0, file), 0u);  // creates an empty file

    // The cast gives both elements the type const char*; with a char array beside a literal the
    // list's type could not be deduced.
    for (const char* name : {"NUL", static_cast<const char*>(file)}) {
        ovax_ser_com port;
        EXPECT_FALSE(port.open(name)) << name;
        EXPECT_FALSE(port.is_opened());
        EXPECT_EQ(port.native_handle(), -1);
        EXPECT_EQ(port.open_error().reason, open_reason::not_serial) << name;
        // Writing to the refused port must do nothing. For the file, the size check after the loop
        // would show any byte that got through.
        port.write({0x12, 0x34});
    }
    WIN32_FILE_ATTRIBUTE_DATA info;
    ASSERT_TRUE(GetFileAttributesExA(file, GetFileExInfoStandard, &info));
    EXPECT_EQ(info.nFileSizeLow, 0u) << "nothing may be written into a file";
    // Windows refuses to delete a file while a handle opened without delete sharing is still held,
    // so success shows that the handle was closed.
    EXPECT_TRUE(DeleteFileA(file)) << "the refused device must have been released";
}
