// A bare protocol client of the vault server for tests and benchmarks that run many sessions at
// once (the client's request layer runs one exchange per process at a time): one session per
// object, on CommMan directly. Needs no test framework.
#pragma once

#include "Crypt/AesFile.h"
#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "VelmoraCommon/ServerInterface/KeepErrorCode.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace packtest {

namespace fs = std::filesystem;

constexpr const char* kVaultKey = "0123456789ABCDEFGHJKLMNPQRSTUVWX";

inline std::string text_at(xml& doc, const char* path)
{
    KeepErrorCode keep;
    const char* t = nullptr;
    return doc.exists_h0(path) && doc.get_text_ptr_h0(path, &t) == 0 && t ? t : "";
}

// An encrypted file carrying a pack information, as the server checks uploads: the bytes of
// plain under the vault key, the header's "pack_info" the encrypted {title}.
inline int make_raw_pack(const fs::path& plain, const fs::path& target, const std::string& title)
{
    char* info = nullptr;
    std::string text = "<pack_info><title>" + title + "</title><compress>0</compress></pack_info>";
    if (aes_encrypt_string(text.c_str(), &info, kVaultKey) != 0)
        return 1;
    int rc = aes_encrypt_file(utf8_to_u16(plain.string()).c_str(), utf8_to_u16(target.string()).c_str(), kVaultKey,
                              info, "owner");
    mem_free(info);
    return rc;
}

// A login request envelope for user and password into vault.
inline void make_login_request(xml& request, const char* user, const char* password, const char* vault = "Osmundel")
{
    request.create_h0("Envelope");
    request.set_text_h0("Envelope/Header/request/command", "login");
    request.set_text_h0("Envelope/Header/request/request_id", "1");
    char code[PASSWORD_CODE_SIZE];
    make_password_code(user, password, code, sizeof code);
    request.set_text_h0("Envelope/Body/login/user_login_name", user);
    request.set_text_h0("Envelope/Body/login/password_code", code);
    request.set_text_h0("Envelope/Body/login/ledrin_login_name", vault);
}

// A protocol client of its own session (one per thread), on CommMan directly.
class RawClient {
public:
    int login(const char* user, const char* password)
    {
        xml request, response;
        make_login_request(request, user, password);
        int rc = exchange(request, response);
        if (rc == 0) {
            session_ = text_at(response, "Envelope/Body/return/session_id");
            ledrin_ = text_at(response, "Envelope/Header/response/ledrin_id");
            user_ = text_at(response, "Envelope/Header/response/user_id");
            next_ = 2;
        }
        drop_files(response);
        return rc;
    }

    // One command with text fields and attachments (type, file); the reply in response (its
    // attachment files stay until drop_files). 0, a server code, or a transport code.
    int command(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields,
                const std::vector<std::pair<std::string, fs::path>>& attachments, xml& response)
    {
        xml request;
        build(name, fields, attachments, request);
        return exchange(request, response);
    }

    // The wire bytes of a request without attachments (the message header and the envelope), for
    // peers that speak the protocol themselves; it takes the session's next request number.
    std::string request_bytes(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields)
    {
        xml request;
        build(name, fields, {}, request);
        std::string text;
        request.to_std_string(0, nullptr, &text, xml::MODE_STANDARD);
        return "POST * HTTP/1.1\r\nEnvelope-Length: " + std::to_string(text.size()) +
               "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    }

private:
    void build(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields,
               const std::vector<std::pair<std::string, fs::path>>& attachments, xml& request)
    {
        request.create_h0("Envelope");
        request.set_text_h0("Envelope/Header/request/command", name.c_str());
        request.set_text_h0("Envelope/Header/request/ledrin_id", ledrin_.c_str());
        request.set_text_h0("Envelope/Header/request/user_id", user_.c_str());
        request.set_text_h0("Envelope/Header/request/session_id", session_.c_str());
        request.set_text_h0("Envelope/Header/request/request_id", std::to_string(next_++).c_str());
        if (fields.empty())
            request.set_text_h0(("Envelope/Body/" + name).c_str(), "");
        for (const auto& [k, v] : fields)
            request.set_text_h0(("Envelope/Body/" + name + "/" + k).c_str(), v.c_str());
        for (const auto& [type, file] : attachments) {
            std::error_code ec;
            request.append_h0("Envelope/Body/attachment");
            request.set_text_h0("Envelope/Body/attachment/type", type.c_str());
            request.set_text_h0("Envelope/Body/attachment/file_name", file.c_str());
            request.set_text_h0("Envelope/Body/attachment/size", std::to_string(fs::file_size(file, ec)).c_str());
        }
    }

public:

    // The file of the reply's attachment of that type ("" when none).
    static std::string attachment(xml& response, const char* type)
    {
        return text_at(response, (std::string("Envelope/Body/attachment[type=") + type + "]/file_name").c_str());
    }

    // The catalog of a reply: pack_id -> encrypted_pack_info (pack entries) or "folder".
    static std::map<std::string, std::string> catalog(xml& response, std::vector<std::string>* order = nullptr)
    {
        std::map<std::string, std::string> out;
        std::string file = attachment(response, "ledrin_catalog");
        xml cat;
        if (file.empty() ||
            cat.load_from_encrypted_file_h0(utf8_to_u16(file).c_str(), "ledrin_catalog", nullptr) != 0)
            return out;
        KeepErrorCode keep;
        for (int w = cat.first_h0("ledrin_catalog/pack"); w == 0; w = cat.next_h0("ledrin_catalog/pack")) {
            std::string id = text_at(cat, "ledrin_catalog/pack/pack_id");
            if (order)
                order->push_back(id);
            out[id] = text_at(cat, "ledrin_catalog/pack/pack_type") == "folder"
                          ? "folder"
                          : text_at(cat, "ledrin_catalog/pack/size");
        }
        return out;
    }

    static void drop_files(xml& response)
    {
        KeepErrorCode keep;
        const char* list = "Envelope/Body/attachment";
        for (int w = response.first_h0(list); w == 0; w = response.next_h0(list)) {
            std::string f = text_at(response, "Envelope/Body/attachment/file_name");
            if (!f.empty())
                std::remove(f.c_str());
        }
        response.clear();
    }

private:
    static int exchange(xml& request, xml& response)
    {
        if (CommMan::message(&request, &response, nullptr) != 0)
            return get_error_code();
        std::string code = text_at(response, "Envelope/Body/return/code");
        return code.empty() ? 0 : std::atoi(code.c_str());
    }

    std::string session_, ledrin_, user_;
    uint64_t next_ = 2;
};

} // namespace packtest
