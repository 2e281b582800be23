/*
 * Runs the arp command as a child process and returns its output, error output and exit status.
 * Two pipes carry the text, each emptied by its own thread while the calling thread waits for the
 * process under the time limit. Both readers are joined before the result is returned or the
 * timeout is thrown.
 */
#include "devices/neighbour_table.hpp"

#include <stdexcept>
#include <string>
#include <thread>
#include <windows.h>

namespace lumora {
namespace {

// Closes its handle on every way out, exceptions included. Do not copy it: both copies would close
// the same handle.
struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
};

std::string last_error_text(const char* what) {
    return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

// Drains a pipe on its own thread so a chatty child never blocks on a full pipe.
std::thread drain(HANDLE pipe, std::string& into) {
    // The string is captured by reference, so it must outlive the thread and stay untouched until
    // the join.
    return std::thread([pipe, &into] {
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) {
            into.append(buffer, read);
        }
    });
}

} // namespace

// Runs `arp -a` directly (the command is fixed, so no shell is involved) under `limit`.
NeighbourTableRead read_system_neighbour_table(std::chrono::milliseconds limit) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write;
    if (!CreatePipe(&out_read.h, &out_write.h, &inherit, 0) ||
        !CreatePipe(&err_read.h, &err_write.h, &inherit, 0)) {
        throw std::runtime_error(last_error_text("CreatePipe"));
    }
    // The child should inherit just the write ends; the read ends belong to this process.
    SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out_write.h;
    startup.hStdError = err_write.h;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write to the command line, so it needs an array and not a literal.
    wchar_t command[] = L"arp -a";
    if (!CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
        throw std::runtime_error(last_error_text("CreateProcess arp"));
    }
    Handle process_handle{process.hProcess};
    Handle thread_handle{process.hThread};
    // ReadFile reports the end of a pipe once all its write ends are closed. If this process kept
    // its own, the readers would never finish and the joins would hang. Clearing the field stops
    // the destructor from closing the handle again.
    CloseHandle(out_write.h);
    out_write.h = nullptr;
    CloseHandle(err_write.h);
    err_write.h = nullptr;

    NeighbourTableRead result;
    result.format = NeighbourTableRead::Format::arp_a;
    auto out_reader = drain(out_read.h, result.output);
    auto err_reader = drain(err_read.h, result.error_output);
    const auto waited = WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count()));
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    // Joining comes before the throw because destroying a joinable std::thread ends the program.
    out_reader.join();
    err_reader.join();
    if (waited != WAIT_OBJECT_0) {
        throw std::runtime_error("arp -a took longer than " + std::to_string(limit.count()) +
                                 " ms");
    }
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);
    result.exit_status = static_cast<int>(exit_code);
    return result;
}

} // namespace lumora
