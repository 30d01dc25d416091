// Long element and attribute names from outside, through every reader of outside text: the text
// parser, an encrypted file's header in memory and from a file, the server's request reader and
// the client's reply reader. A name is read by its length and nothing behind it: when it ends
// exactly at the end of the bytes (an exactly sized heap block, so the sanitizer build sees any
// read past it) the text is refused without a crash, and inside a document it reads back as
// itself, however long it is.
#include "Crypt/AesFile.h"
#include "Sys/SysError.h"
#include "TestSupport.h"
#include "VelmoraCommon/ServerInterface/Remote/CommManWire.h"
#include "server/WireServer.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// Bytes in a heap block of exactly their size (no terminator behind them).
struct Exact {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
    explicit Exact(const std::string& s) : bytes(new char[s.size()]), size(s.size())
    {
        std::memcpy(bytes.get(), s.data(), s.size());
    }
};

std::string request_message(const std::string& envelope)
{
    return "POST * HTTP/1.1\r\nEnvelope-Length: " + std::to_string(envelope.size()) +
           "\r\nContent-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
}

std::string reply_message(const std::string& envelope)
{
    return "HTTP/1.1 200 OK\r\nEnvelope-Length: " + std::to_string(envelope.size()) +
           "\r\nContent-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
}

std::string compact(xml& doc)
{
    std::string s;
    doc.to_std_string(0, nullptr, &s, xml::MODE_COMPACT);
    return s;
}

// One reader of outside text. at_end: the text "<" + name, ending with the name, must be refused.
// read_back: a document holding an element and an attribute of that name in a root; the document
// as it reads back, which must be the same text (the element's name must not run on into what
// follows it).
struct Entry {
    const char* what;
    std::function<bool(const std::string& name)> refuses_name_at_end;
    std::function<std::string(const std::string& name)> read_back; // null: not applicable
    const char* root;
};

std::string element_and_attribute(const std::string& name)
{
    return "<" + name + " " + name + "=\"v\"/>";
}

std::vector<Entry> entries(const TempDir& dir)
{
    return {
        {"text parser",
         [](const std::string& name) {
             Exact text("<" + name);
             xml doc;
             return doc.parse(nullptr, text.bytes.get(), text.size, nullptr) != 0;
         },
         [](const std::string& name) {
             std::string text = "<Root>" + element_and_attribute(name) + "</Root>";
             xml doc;
             return doc.parse(nullptr, text.data(), text.size(), nullptr) == 0 ? compact(doc) : "parse failed";
         },
         "Root"},
        {"encrypted file header in memory",
         [](const std::string& name) {
             Exact text("<crypt><" + name);
             CryptFileHeader header;
             return aes_check_encrypted(text.bytes.get(), text.size, &header) != 0;
         },
         nullptr, nullptr},
        {"encrypted file header from a file",
         [&dir](const std::string& name) {
             fs::path path = dir / "header.enc";
             write_file_text(path, "<crypt><" + name);
             std::u16string wpath = utf8_to_u16(path.string());
             std::string head;
             return aes_verify_file(wpath.c_str()) != 0 && aes_read_header(wpath.c_str(), &head) != 0;
         },
         nullptr, nullptr},
        {"request envelope",
         [](const std::string& name) {
             std::string bytes = request_message("<" + name);
             CommMan::MemoryWireStream s(bytes);
             server::Request r;
             return server::read_request(s, &r, server::ReaderLimits{}) != 0;
         },
         [](const std::string& name) {
             std::string bytes = request_message("<Envelope>" + element_and_attribute(name) + "</Envelope>");
             CommMan::MemoryWireStream s(bytes);
             server::Request r;
             return server::read_request(s, &r, server::ReaderLimits{}) == 0 ? compact(r.envelope) : "refused";
         },
         "Envelope"},
        {"reply",
         [](const std::string& name) {
             std::string bytes = reply_message("<" + name);
             CommMan::MemoryWireStream s(bytes);
             xml response;
             return CommMan::receive_reply(s, &response, {}) != 0;
         },
         [](const std::string& name) {
             std::string bytes = reply_message("<Envelope>" + element_and_attribute(name) + "</Envelope>");
             CommMan::MemoryWireStream s(bytes);
             xml response;
             return CommMan::receive_reply(s, &response, {}) == 0 ? compact(response) : "refused";
         },
         "Envelope"},
    };
}

TEST(OutsideNames, LongNamesAreReadByTheirLengthEverywhere)
{
    struct Case {
        const char* what;
        std::size_t length;
    };
    const Case cases[] = {
        {"one below the old whole-string marker", 2047},
        {"exactly the old whole-string marker", 2048},
        {"one above the old whole-string marker", 2049},
    };
    TempDir dir;
    for (const Entry& entry : entries(dir)) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(entry.what) + ", " + c.what);
            std::string name(c.length, 'n');
            name[0] = 'N';
            EXPECT_TRUE(entry.refuses_name_at_end(name));
            if (entry.read_back) {
                std::string expected =
                    std::string("<") + entry.root + ">" + element_and_attribute(name) + "</" + entry.root + ">";
                std::string back = entry.read_back(name);
                EXPECT_EQ(back.size(), expected.size());
                EXPECT_TRUE(back == expected);
            }
        }
    }
}

} // namespace
