#pragma once
// The shell's deep-link service: URLs of the program's schemes, from the launch arguments or
// handed over by a second process, reach the attached handler once each, and never before the
// application has finished its setup.
#include "json/json.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace shell {

class DeepLinkService {
public:
    explicit DeepLinkService(std::vector<std::string> schemes);

    // `urls` is a JSON array of URL texts.
    void on_open_urls(std::function<void(const Json& urls)> handler);
    // `checker` names what is wrong with one URL, or gives the empty text for a usable one.
    void on_check_url(std::function<std::string(const std::string& url)> checker);
    // Why the URLs of our schemes among `urls` are refused, one line per refused URL (empty: none
    // is), for the process that handed them over.
    std::string refusal(const std::vector<std::string>& urls);
    // Keeps the URLs of our schemes; held until ready() when raised earlier.
    void raise(const std::vector<std::string>& urls);
    // Setup has finished: delivers what was held, and from now on delivers at once.
    void ready();

    // The arguments that are URLs of `schemes` (scheme compared without case).
    static std::vector<std::string> urls_in(const std::vector<std::string>& args,
                                            const std::vector<std::string>& schemes);

private:
    void deliver(std::vector<std::string> urls);

    std::vector<std::string> schemes_;
    std::mutex mutex_;
    std::function<void(const Json&)> handler_;
    std::function<std::string(const std::string&)> checker_;
    std::vector<std::string> held_;
    bool ready_ = false;
};

}  // namespace shell
