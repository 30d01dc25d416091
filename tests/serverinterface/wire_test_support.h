// Shared set-up of the wire tests: a private temporary folder and settings folder per test, the
// recording UI hooks, CommMan initialised, and one TLS peer with its certificates for the suite.
#pragma once

#include "XmlTestSupport.h"

#include "RecordingUiHooks.h"
#include "TestSupport.h"
#include "TlsTestPeer.h"

#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wire_test {

namespace fs = std::filesystem;

// The client's idle timeout shortened to ms for the life of the object.
struct ShortIdleTimeout {
    explicit ShortIdleTimeout(int ms) { CommMan::set_idle_timeout(ms); }
    ~ShortIdleTimeout() { CommMan::set_idle_timeout(CommMan::IDLE_TIMEOUT_MS); }
};

// A port on 127.0.0.1 that nothing listens on.
inline int closed_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline std::string envelope(const std::string& body, const std::string& header = "<response/>")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Envelope><Header>" + header + "</Header><Body>" + body +
           "</Body></Envelope>";
}

using xml_test::text_of;

// The attachments of a document as (type, size, file_name, detached_file_id).
struct Attachment {
    std::string type, size, file_name, detached_file_id;
};
inline std::vector<Attachment> attachments_of(xml& doc)
{
    std::vector<Attachment> out;
    int n = 0;
    if (!doc.is_valid_h0() || doc.count_h0("Envelope/Body/attachment", &n) != 0 || n == 0)
        return out;
    for (int w = doc.first_h0("Envelope/Body/attachment"); w == 0; w = doc.next_h0("Envelope/Body/attachment"))
        out.push_back({text_of(doc, "Envelope/Body/attachment/type"), text_of(doc, "Envelope/Body/attachment/size"),
                       text_of(doc, "Envelope/Body/attachment/file_name"),
                       text_of(doc, "Envelope/Body/attachment/detached_file_id")});
    return out;
}

class WireTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        suite_dir_ = new TempDir;
        certificate_ = new TestCertificate(TestCertificate::make(suite_dir_->path(), "server"));
        peer_ = new TlsTestPeer(*certificate_);
    }
    static void TearDownTestSuite()
    {
        delete peer_;
        delete certificate_;
        delete suite_dir_;
        peer_ = nullptr;
        certificate_ = nullptr;
        suite_dir_ = nullptr;
    }

    void SetUp() override
    {
        fs::create_directories(dir_.path() / "tmp");
        fs::create_directories(dir_.path() / "config");
        fs::create_directories(dir_.path() / "files");
        tmpdir_.emplace("TMPDIR", (dir_.path() / "tmp").string());
        xdg_.emplace("XDG_CONFIG_HOME", (dir_.path() / "config").string());
        hooks_.accept_server_certificate = true;
        ASSERT_EQ(RequestEnvelope::init(), 0);
        CommMan::set_server(u"127.0.0.1", peer_->port());
        RequestEnvelope::reset_session();
        peer_->set_certificate(*certificate_);
        // A known peer: each exchange is one connection (a first contact closes its connection
        // before the trust question and connects again; the Trust tests start unpinned).
        if (pinned_at_start())
            ASSERT_EQ(CommMan::pin_certificate("127.0.0.1", peer_->port(), certificate_->fingerprint), 0);
        char16_t temp[PATH_BUF_UNITS];
        ASSERT_EQ(get_temp_dir(temp, PATH_BUF_UNITS), 0);
        temp_dir_ = u16_to_utf8(temp);
    }
    void TearDown() override { peer_->join(); }
    virtual bool pinned_at_start() const { return true; }

    // Files in the private temporary folder (where reply attachments go).
    std::vector<std::string> temp_files() const
    {
        std::vector<std::string> names;
        for (auto& e : fs::recursive_directory_iterator(temp_dir_))
            names.push_back(e.path().string());
        return names;
    }

    fs::path file(const std::string& name, const std::string& content)
    {
        fs::path p = dir_.path() / "files" / name;
        write_file_text(p, content);
        return p;
    }

    // A request document with the given attachment files.
    static void make_request(xml& request, const char* command, const std::vector<fs::path>& files = {})
    {
        ASSERT_EQ(RequestEnvelope::create(&request, nullptr, command), 0);
        ASSERT_EQ(request.set_text_h0("Envelope/Body/path", "/docs"), 0);
        for (const fs::path& f : files) {
            ASSERT_EQ(request.append_h0("Envelope/Body/attachment"), 0);
            request.set_text_h0("Envelope/Body/attachment/type", "file");
            request.set_text_h0("Envelope/Body/attachment/file_name", f.string().c_str());
        }
    }

    // Serves one exchange: records the request, then sends each reply part, reading one header
    // (the client's acknowledgement) between parts; afterwards waits for the client to close
    // (drain) or closes at once.
    void serve(std::vector<std::string> parts, bool drain = true)
    {
        recorded_ = RecordedRequest{};
        peer_->serve([this, drain, parts = std::move(parts)](PeerConnection& c) {
            if (!c.read_request(&recorded_))
                return;
            std::string ack;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (i > 0 && !c.read_header(&ack))
                    return;
                if (!c.send(parts[i]))
                    return;
            }
            while (drain && c.read_header(&ack)) {
            }
        });
    }

    int send(xml& request, xml& response, const ProgressFn& progress = {})
    {
        int rc = RequestEnvelope::send(&request, &response, progress);
        peer_->join();
        return rc;
    }

    TempDir dir_;
    std::optional<ScopedEnv> tmpdir_;
    std::optional<ScopedEnv> xdg_;
    ScopedRecordingHooks hooks_;
    std::string temp_dir_;
    RecordedRequest recorded_;

    static TempDir* suite_dir_;
    static TestCertificate* certificate_;
    static TlsTestPeer* peer_;
};

} // namespace wire_test
