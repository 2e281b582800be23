#pragma once
// The real client, except that chosen addresses refuse the sign-in the way newer firmware does
// (third-party access off, locked, setup mode), which the simulator does not speak yet. Every
// other address goes through the real client to the simulator.
#include "tapo/client.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lumora::test {

class RefusingClient : public tapo::Client {
public:
    explicit RefusingClient(std::shared_ptr<tapo::Client> real) : real_(std::move(real)) {}

    // `error` absent: the address signs in again.
    void refuse(const std::string& ip, std::optional<tapo::Error> error) {
        std::lock_guard lock(mutex_);
        if (error)
            refusals_.insert_or_assign(ip, *error);
        else
            refusals_.erase(ip);
    }

    boost::asio::awaitable<std::shared_ptr<tapo::Device>> device(std::string ip,
                                                                 tapo::Family family) override {
        std::optional<tapo::Error> refusal;
        {
            std::lock_guard lock(mutex_);
            if (auto found = refusals_.find(ip); found != refusals_.end())
                refusal = found->second;
        }
        if (refusal)
            throw *refusal;
        co_return co_await real_->device(std::move(ip), family);
    }

private:
    std::shared_ptr<tapo::Client> real_;
    std::mutex mutex_;
    std::map<std::string, tapo::Error> refusals_;
};

} // namespace lumora::test
