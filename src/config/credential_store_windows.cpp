// The Windows Credential Manager: one generic credential per account, named "lumora:<e-mail>".
#include "config/credentials.hpp"

#include <stdexcept>
#include <string>
#include <wincred.h>
#include <windows.h>

namespace lumora {
namespace {

std::wstring widen(const std::string& utf8) {
    // MultiByteToWideChar treats an input length of zero as an error, so the empty string is
    // answered here.
    if (utf8.empty())
        return {};
    // The first call has no output buffer and only returns the length needed in UTF-16 units. The
    // input length is explicit, so no terminator is counted: "é" is two bytes in UTF-8 and gives n
    // = 1.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::wstring target_name(const std::string& account) {
    return L"lumora:" + widen(account);
}

std::string error_text(DWORD code) {
    LPSTR buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through this
    // argument, hence the cast and the LocalFree below. IGNORE_INSERTS keeps placeholders such as
    // %1 from reading arguments that are not passed.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    // A code without a system text gives n = 0 and reads as, for example, "error 5".
    std::string text = n ? std::string(buffer, n) : "error " + std::to_string(code);
    if (buffer)
        LocalFree(buffer);
    // System messages end in a line break, which would split the sentence the callers build.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

class CredentialManagerStore final : public CredentialStore {
public:
    void store(const std::string& account, const std::string& secret) override {
        // Both strings need names of their own: the credential only points into them, so they must
        // live until CredWriteW returns.
        auto target = target_name(account);
        auto user = widen(account);
        // The blob holds the password's UTF-8 bytes; the Credential Manager encrypts it.
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target.data();
        credential.UserName = user.data();
        credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        // Writing under an existing target name and type replaces that credential, so storing
        // again updates the password.
        if (!CredWriteW(&credential, 0))
            throw CredentialStoreError(
                CredentialStoreError::Kind::failed,
                "Could not store the password in the Credential Manager: " +
                    error_text(GetLastError()));
    }

    std::optional<std::string> lookup(const std::string& account) override {
        PCREDENTIALW credential = nullptr;
        if (!CredReadW(target_name(account).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
            // Read at once, because building the error text calls system functions that can change
            // it.
            const DWORD code = GetLastError();
            if (code == ERROR_NOT_FOUND)
                return std::nullopt;
            throw CredentialStoreError(CredentialStoreError::Kind::failed,
                                       "Could not read the password from the Credential "
                                       "Manager: " +
                                           error_text(code));
        }
        // The blob has no terminator, so its size sets the length.
        std::string secret(reinterpret_cast<const char*>(credential->CredentialBlob),
                           credential->CredentialBlobSize);
        // Wiped before CredFree, after which the memory is no longer ours; unlike memset, this
        // call is not optimised away.
        SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
        CredFree(credential);
        return secret;
    }

    void remove(const std::string& account) override {
        // The result is ignored: an entry that is not there needs no deleting, and remove never
        // throws.
        CredDeleteW(target_name(account).c_str(), CRED_TYPE_GENERIC, 0);
    }
};

} // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
    static const auto store = std::make_shared<CredentialManagerStore>();
    return store;
}

} // namespace lumora
