// The rules of the server initialisation wizard, without any window: the checks of each page,
// the administrator check, the programs beside the wizard, and the initialisation itself (the
// driver behind Next on the containers page and its worker). The pages only bind their controls
// to these classes; tests call them directly.
//
// Messages go through ui_hooks().message_box with the caption "OsmundelServerInit" and the OK
// button; their texts come from the wizard's text table in the current language.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wizard {

constexpr const char16_t* CAPTION = u"OsmundelServerInit";
// The administrator password: what the client's login dialog can hold.
constexpr std::size_t PASSWORD_MIN_CHARS = 6;
constexpr std::size_t PASSWORD_MAX_CHARS = 16;
constexpr std::size_t NAME_MAX_CHARS = 64;
constexpr std::size_t PORT_MAX_CHARS = 5;
constexpr std::size_t FOLDER_MAX_CHARS = 1024;
constexpr const char16_t* DEFAULT_PORT = u"22200";
// The machine setting "Address" the wizard writes: the server listens on every interface, so
// users of other machines reach it at the address the port page shows.
constexpr const char16_t* LISTEN_ALL_INTERFACES = u"0.0.0.0";
constexpr const char16_t* CONTAINER_FOLDER_NAME = u"OsmundelContainer";
constexpr const char16_t* HOME_FOLDER_NAME = u"OsmundelServer";
constexpr const char16_t* SERVER_PROGRAM_NAME = u"osmundel-server";
constexpr const char16_t* TRAY_PROGRAM_NAME = u"osmundel-server-tray";

// A refused input: the text id and the text formatted for the message box (empty id: accepted).
struct Refusal {
    uint32_t id = 0;
    std::u16string text;
    unsigned icon = 0;
    bool accepted() const { return id == 0; }
    // Shows the message box (nothing when accepted); returns accepted().
    bool show() const;
};

// Intro page: settings from an earlier initialisation ("Port" or "PrimaryContainer" not empty)
// give 6071, which names the settings folder they were read from; an empty organisation name 6060.
struct IntroCheck {
    static bool earlier_settings_exist();
    static Refusal check(const std::u16string& organisation_name);
};

// Admin page: 6061 empty, 6063 shorter than 6 characters, 6064 longer than 16 characters (UTF-16
// units, what the client holds), 6078 a confirmation that differs.
struct AdminCheck {
    static Refusal check(const std::u16string& password, const std::u16string& confirmation);
};

// Port page: 6027 empty, 6028 a value (read up to the first non-digit) outside 1024 to 65535.
struct PortCheck {
    static Refusal check(const std::u16string& port);
    // The machine's host name and the IPv4 address other machines reach it at, in dotted form:
    // the first interface that is up and not the loopback, else the host name's first address
    // (empty when unknown).
    static void host_name_and_address(std::u16string* name, std::u16string* address);
};

// Containers page, before anything is done: 6065 an empty primary folder; 6077 a folder that is
// not an absolute path, 6066 one that is too long (primary, then second, then third).
struct LedrinCheck {
    static Refusal check(const std::u16string folders[3]);
};

// The administrator check: the machine settings root (<root>/etc/osmundel) and the service
// backend (the service table or the systemd unit folder) can be written, or created below a
// writable folder.
bool has_administrator_rights();

// The program named name in the folder of own_path.
std::u16string program_beside(const std::u16string& own_path, const char16_t* name);
// The path of the running program (/proc/self/exe); empty when unknown.
std::u16string own_program_path();

// The values that the initialisation works with, gathered from the pages.
struct InitValues {
    std::u16string organisation_name; // up to 64 characters
    std::u16string password;          // up to 16 characters
    std::u16string port;              // the text as typed
    std::u16string folders[3];        // as chosen (absolute; the long form when they exist)
    std::u16string containers[3];     // folder + "/OsmundelContainer", empty when no folder
    std::u16string wizard_path;       // the wizard's own path (its folder is never a container)
    std::u16string server_program;    // the server program the service runs
    std::u16string tray_program;      // started after success when it exists (may be empty)
};

// Fills the container paths from the folders (each folder in its canonical form when it exists).
void complete_values(InitValues* v);

// The whole initialisation behind Next on the containers page:
//   1. register the service (an earlier registration is reported, never reused);
//   2. the worker: check and probe the folders, write the server's data files, the settings
//      "Port", "PrimaryContainer" and "HolderName", the vault key and the administrator's key
//      file, the store's key file and vault catalog; hand the data to the service account when
//      run as root;
//   3. start the service and wait until the server listens on the port;
//   4. start the tray program when it exists beside the wizard.
// Any failure after the data files were written is reported (6067, or 6068 for the service
// start) and undoes everything this run made: service (and the service account it made),
// folders (the service table's too), settings values, temporary files. Nothing outside what this run created is ever deleted. 0 on success, 1 after the
// message was shown.
class ServerInitializer {
public:
    explicit ServerInitializer(InitValues values) : v_(std::move(values)) {}
    ~ServerInitializer();
    ServerInitializer(const ServerInitializer&) = delete;
    ServerInitializer& operator=(const ServerInitializer&) = delete;

    int run();
    // The worker alone (steps 2 of run, no service involved); on failure it has rolled back its
    // own work.
    int run_server_init();
    // Seconds to wait for the started server to listen.
    void set_start_timeout(int seconds) { start_timeout_s_ = seconds; }

    // What the last run did, for the caller and tests.
    bool tray_started() const { return tray_started_; }

private:
    int check_folders();
    int probe_folders();
    int write_data();
    // Root only: the service account owns the data; why tells what is wrong with the account.
    int hand_over_to_service_account(std::string* why);
    void remove_base_folder();
    int start_and_wait();
    void record_setting(const char16_t* name);
    void rollback();
    int fail_after_data(uint32_t id, const std::string& step);

    InitValues v_;
    int start_timeout_s_ = 60;
    bool tray_started_ = false;
    // Undo record of the current run.
    struct CreatedFolder {
        std::u16string folder, parent;
    };
    std::vector<CreatedFolder> created_;
    bool home_created_ = false;
    std::u16string home_;
    struct SavedSetting {
        std::u16string path;
        bool existed = false;
        std::string content;
    };
    std::vector<SavedSetting> settings_;
    CreatedFolder settings_folder_;
    CreatedFolder base_folder_; // the highest folder made on the way to the service table
    std::vector<std::u16string> temp_files_;
    bool store_open_ = false;
    bool service_created_ = false;
};

} // namespace wizard
