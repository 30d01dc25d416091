// Whole records written and read back: the fuzz bytes become a file that compress_file (or
// compress_to_handle, between other bytes of a file) writes as a record under a fuzz-chosen
// stored name, and decompress_file (or decompress_from_handle) reads it back into a file or into
// a folder, where the stored name decides the place. Byte 0: bits 0-1 the method, bit 2 the
// handle forms, bit 3 a folder as the target; byte 1: length of the stored name that follows;
// the rest is the file's contents. What is read back must equal the contents byte for byte, and
// nothing may appear outside the target folder.
#include "Crypt/Compress.h"
#include "Sys/SysFile.h"
#include "fuzz_compress_support.h"

#include <cstdio>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fault(const char* what, int method, const std::string& name)
{
    std::fprintf(stderr, "%s (method %d, stored name \"%s\")\n", what, method, name.c_str());
    std::abort();
}

std::vector<uint8_t> read_all(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A stored name that every path of the frame must take: short, letters and digits, with "/"
// between parts.
bool plain_name(const std::string& name)
{
    if (name.empty() || name.size() > 60 || name.front() == '/' || name.back() == '/')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '/' && name[i - 1] != '/');
        if (!ok)
            return false;
    }
    return true;
}

// Writes the record at offset 7 of a file between other bytes; returns its length, or -1.
int64_t compress_between(const fs::path& src, const fs::path& file, const std::u16string& name, int method)
{
    FileHandle h;
    if (file_create(&h, utf8_to_u16(file.string()).c_str()))
        std::abort();
    const char before[] = "before!";
    uint64_t end = 0;
    int64_t length = -1;
    if (file_write(h, before, 7) == 0 &&
        compress_to_handle(utf8_to_u16(src.string()).c_str(), h, name.empty() ? nullptr : name.c_str(), nullptr,
                           method) == 0 &&
        file_tell(h, &end) == 0) {
        length = int64_t(end - 7);
        file_write(h, "after", 5);
    }
    file_close(&h);
    return length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int method = data[0] & 3;
    const bool handles = data[0] & 4, into_folder = data[0] & 8;
    std::size_t name_len = std::min<std::size_t>(data[1], size - 2);
    const std::string name(reinterpret_cast<const char*>(data + 2), strnlen(reinterpret_cast<const char*>(data + 2), name_len));
    const std::vector<uint8_t> contents(data + 2 + name_len, data + size);
    const std::u16string wname = utf8_to_u16(name);

    const fs::path base = fuzz_compress::work_dir();
    const fs::path src = base / "source.bin", record = base / "record", area = base / "area",
                   folder = area / "folder", target = folder / "target.bin";
    std::error_code ec;
    fs::remove_all(area, ec);
    fs::create_directories(folder);
    {
        std::ofstream out(src, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(contents.data()), std::streamsize(contents.size()));
    }

    int64_t length = 0;
    int rc;
    if (handles) {
        length = compress_between(src, record, wname, method);
        rc = length < 0;
    } else {
        rc = compress_file(utf8_to_u16(src.string()).c_str(), utf8_to_u16(record.string()).c_str(),
                           name.empty() ? nullptr : wname.c_str(), nullptr, method);
        if (rc && fs::exists(record))
            fault("a failed compression left its record", method, name);
    }
    if (rc) {
        if (plain_name(name) || name.empty())
            fault("compression failed", method, name);
        fs::remove(record, ec);
        fs::remove(src, ec);
        return 0;
    }

    const std::u16string to = utf8_to_u16((into_folder ? folder : target).string());
    if (handles) {
        FileHandle h;
        if (file_open(&h, utf8_to_u16(record.string()).c_str(), FILE_OPEN_READ))
            std::abort();
        rc = decompress_from_handle(h, 7, uint64_t(length), to.c_str(), nullptr);
        file_close(&h);
    } else {
        rc = decompress_file(utf8_to_u16(record.string()).c_str(), to.c_str(), nullptr);
    }

    // Only the target folder may hold anything new.
    for (auto& e : fs::directory_iterator(area))
        if (e.path() != folder)
            fault("a file appeared outside the target folder", method, name);
    std::set<fs::path> files;
    for (auto& e : fs::recursive_directory_iterator(folder))
        if (!e.is_directory())
            files.insert(e.path());
    // The stored name as the record keeps it (UTF-16, so bytes that are no UTF-8 come back
    // replaced), with either separator.
    std::string stored = name.empty() ? std::string("source.bin") : u16_to_utf8(wname);
    std::replace(stored.begin(), stored.end(), '\\', '/');
    const fs::path expected = into_folder ? (folder / stored).lexically_normal() : target;
    if (rc == 0) {
        if (files != std::set<fs::path>{expected})
            fault("the file was not written where the stored name says", method, name);
        if (read_all(*files.begin()) != contents)
            fault("the round trip differs", method, name);
    } else {
        if (!files.empty())
            fault("a failed decompression left a file", method, name);
        if (!into_folder || plain_name(name))
            fault("decompression of a fresh record failed", method, name);
    }
    fs::remove_all(area, ec);
    fs::remove(record, ec);
    fs::remove(src, ec);
    return 0;
}
