/*
 * Makes the requests of the end-to-end tests through libcurl handles, a loopback TCP socket that
 * sends bytes exactly as given, and a shell command read through a pipe. A libcurl request takes a
 * handle, sets the common options, adds its own and then performs; callbacks fill the result while
 * the transfer runs. A raw connection is opened by its constructor, and its send and read calls
 * share that one descriptor until the destructor closes it. A failed connect throws, while a
 * failed transfer or read shows in the returned value.
 */
#include "e2e/http_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn::e2e {
namespace {

// libcurl may deliver a body in many pieces, so each is appended. Returning any count but the full
// one would abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Gets one header line per call. The status line and the closing blank line have no colon and are
// skipped. "Content-Type: text/html\r\n" is stored as "content-type" with "text/html"; a repeated
// name keeps its last value.
std::size_t record_header(char* data, std::size_t size, std::size_t count, void* target) {
    std::string_view line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
        (*static_cast<std::map<std::string, std::string>*>(target))[name] = value;
    }
    return size * count;
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
};

CURL* new_handle() {
    // A function-local static, so global setup runs once, before the first handle exists.
    static CurlGlobal global;
    return curl_easy_init();
}

void configure(CURL* curl, const std::string& url, bool http2) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

}  // namespace

FetchResult fetch(const std::string& url, const FetchOptions& options) {
    FetchResult result;
    CURL* curl = new_handle();
    configure(curl, url, options.http2);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, record_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    if (options.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent->c_str());
    if (options.path_as_is) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // NOBODY also tells libcurl to expect no body; changing only the method word would leave it
    // waiting for the announced length.
    if (options.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (options.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    }
    if (options.body) {
        // libcurl keeps this pointer without copying, so the body must outlive the transfer. The
        // explicit size lets it contain zero bytes. Setting a body also turns a default GET into a
        // POST.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body->size()));
    }
    // The list must stay alive until the transfer is over, hence the late free.
    curl_slist* headers = nullptr;
    for (const auto& header : options.headers) headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    result.curl_code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    long version = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
    // libcurl reports its own enum values, which are mapped to 20 and 11; any other value passes
    // through unchanged.
    result.http_version = version == CURL_HTTP_VERSION_2_0 ? 20 : version == CURL_HTTP_VERSION_1_1 ? 11 : version;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

long connections_for(const std::vector<std::string>& urls, bool http2) {
    CURL* curl = new_handle();
    std::string sink;
    long total = 0;
    // One handle serves all URLs because it owns the connection cache. Three requests on one kept
    // connection add 1 + 0 + 0.
    for (const auto& url : urls) {
        configure(curl, url, http2);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/5.0 test");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
            ADD_FAILURE() << url << ": " << curl_easy_strerror(code);
            // Keeps a failed transfer from passing for a low connection count.
            total += 1000;
        }
        long opened = 0;
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened);
        total += opened;
    }
    curl_easy_cleanup(curl);
    return total;
}

RawConnection::RawConnection(unsigned short port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect failed");
    }
}

RawConnection::~RawConnection() { ::close(fd); }

void RawConnection::send(std::string_view bytes) const {
    while (!bytes.empty()) {
        // The flag turns a closed peer into an error instead of a SIGPIPE that would end the test
        // process. The kernel may take only part of the bytes, so the rest goes round again.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

bool RawConnection::read_until_closed(std::string& into, std::chrono::milliseconds wait) const {
    std::array<char, 16384> buffer;
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        // The wait starts afresh after each piece, so it limits silence, not the total time.
        if (::poll(&waiting, 1, static_cast<int>(wait.count())) <= 0) return false;
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        // An orderly close (0) and a reset (negative) both count as closed; bytes read earlier
        // stay in the text.
        if (got <= 0) return true;
        into.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

bool RawConnection::read_until(std::string& into, std::string_view text, std::chrono::milliseconds wait) const {
    std::array<char, 16384> buffer;
    // Searches the whole text, so a match split across two reads is found, and one already present
    // returns without reading.
    while (into.find(text) == std::string::npos) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(wait.count())) <= 0) return false;
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) return false;
        into.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return true;
}

std::string raw_exchange(unsigned short port, std::string_view bytes, std::chrono::milliseconds wait) {
    RawConnection connection(port);
    connection.send(bytes);
    std::string answer;
    connection.read_until_closed(answer, wait);
    return answer;
}

std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> buffer;
    // Reads to the end before closing the pipe, so a command with much output cannot block on a
    // full one.
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) output.append(buffer.data(), got);
    ::pclose(pipe);
    return output;
}

}  // namespace quarn::e2e
