// The work behind a login: every refusal before a session does the same (one slow hash, nothing
// written before the answer), and the login lane shares the hashing fairly among addresses and
// slows down addresses whose logins fail.
#include "ClientServerFixture.h"
#include "XmlTestSupport.h"
#include "server/LoginLane.h"
#include "server/PasswordHash.h"
#include "server/ServerTables.h"
#include "serverinit/SemaphoreTable.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace server;
using namespace std::chrono_literals;

class LoginWorkTest : public client_server_test::ClientServerFixture<> {
protected:
    static LoginInput input(const char* user, const char* password, const char* vault = "Osmundel")
    {
        LoginInput in;
        char code[PASSWORD_CODE_SIZE];
        make_password_code(user, password, code, sizeof code);
        in.user_login_name = user;
        in.password_code = code;
        in.ledrin_login_name = vault;
        in.address = "127.0.3.3";
        return in;
    }
    static std::string counter_of(Accounts& accounts, const char* user_id)
    {
        xml ledrin;
        EXPECT_EQ(accounts.ledrin_record("Osmundel", &ledrin), 0);
        return xml_test::text_of(ledrin, (std::string("ledrin/user[user_id=") + user_id + "]/login_error_counter").c_str());
    }
};

TEST_F(LoginWorkTest, EveryRefusalBeforeASessionCostsOneHashAndWritesNothingBeforeTheAnswer)
{
    ASSERT_NO_FATAL_FAILURE(install());
    ASSERT_NO_FATAL_FAILURE(edit_store([&] {
        SemaphoreTable::create();
        {
            Accounts accounts("AuthentDataBase", "UserStateTable");
            ASSERT_EQ(accounts.load(), 0) << get_error_code();
            // alice is banned by three wrong passwords.
            for (int i = 0; i < LOGIN_BAN_FAILURES; ++i)
                ASSERT_EQ(accounts.login(input("alice", "wrong")).code, 11120);
            accounts.flush_saves();
            ASSERT_EQ(counter_of(accounts, "alice01"), "3");

            LoginInput short_code = input("admin", "PASSWORD");
            short_code.password_code = "abcde";
            struct Case {
                const char* what;
                LoginInput in;
            } cases[] = {
                {"a known user's wrong password", input("admin", "wrong")},
                {"an unknown user", input("nobody-here", "wrong")},
                {"an unknown vault", input("admin", "PASSWORD", "NoSuchVault")},
                {"a wrong password at a suspended vault", input("admin", "wrong", "Closed")},
                {"a code of five characters", short_code},
                {"a banned user's wrong password", input("alice", "wrong")},
                {"a banned user's right password", input("alice", "secret")},
            };
            std::vector<uint64_t> written_after;
            for (const Case& c : cases) {
                SCOPED_TRACE(c.what);
                uint64_t hashes = password_hash_derivations(), saves = accounts.saves_written();
                EXPECT_EQ(accounts.login(c.in).code, 11120);
                EXPECT_EQ(password_hash_derivations() - hashes, 1u) << "one slow hash on every path";
                EXPECT_EQ(accounts.saves_written(), saves) << "nothing written before the answer";
                accounts.flush_saves();
                written_after.push_back(accounts.saves_written() - saves);
            }
            // A banned user's right and wrong passwords change the same: the counter stays.
            std::size_t n = written_after.size();
            EXPECT_EQ(written_after[n - 2], written_after[n - 1]) << "the same tables saved after either";
            EXPECT_EQ(written_after[n - 1], 1u) << "the login list only";
            EXPECT_EQ(counter_of(accounts, "alice01"), "3");
            // The saver writes what the logins changed once it runs.
            accounts.start_saver();
            uint64_t before = accounts.saves_written();
            EXPECT_EQ(accounts.login(input("admin", "wrong")).code, 11120);
            for (int i = 0; i < 500 && accounts.saves_written() == before; ++i)
                std::this_thread::sleep_for(10ms);
            EXPECT_GT(accounts.saves_written(), before);
        }
        SemaphoreTable::destroy();
    }));
}

TEST(LoginLane, EveryAddressGetsItsTurnWhateverAnotherQueues)
{
    LoginLane lane;
    lane.start(2);
    std::mutex m;
    std::vector<std::string> started;
    std::atomic<bool> user_queued{false};
    std::vector<std::thread> flood;
    // One address floods the lane; its first logins hold both threads until another address's
    // login is queued behind them.
    for (int i = 0; i < 12; ++i)
        flood.emplace_back([&] {
            lane.run("10.0.0.1", [&] {
                {
                    std::lock_guard<std::mutex> g(m);
                    started.push_back("flood");
                }
                while (!user_queued.load())
                    std::this_thread::sleep_for(1ms);
                // A login takes a while: the thread that took the user's login gets to run it.
                std::this_thread::sleep_for(10ms);
            });
        });
    auto running = [&] {
        std::lock_guard<std::mutex> g(m);
        return started.size();
    };
    while (running() < 2)
        std::this_thread::sleep_for(1ms);
    std::thread user([&] {
        lane.run("10.0.0.2", [&] {
            std::lock_guard<std::mutex> g(m);
            started.push_back("user");
        });
    });
    while (lane.waiting("10.0.0.2") == 0)
        std::this_thread::sleep_for(1ms);
    user_queued = true;
    user.join();
    for (auto& t : flood)
        t.join();
    ASSERT_EQ(started.size(), 13u);
    std::size_t at = std::find(started.begin(), started.end(), "user") - started.begin();
    // The two running when it came, at most one more turn of the flooding address, then the user.
    EXPECT_LE(at, 3u) << "the user's login waited behind the queued ones";
}

TEST(LoginLane, FailuresOfAnAddressDelayItsNextLoginsMoreAndMore)
{
    LoginLane lane;
    const std::string peer = "10.0.0.3";
    for (int i = 0; i < LoginLane::FREE_FAILURES; ++i)
        lane.note_failure(peer);
    EXPECT_EQ(lane.delay_of(peer), 0ms) << "a few mistakes cost nothing";
    std::vector<std::chrono::milliseconds> delays;
    for (int i = 0; i < 3; ++i) {
        lane.note_failure(peer);
        delays.push_back(lane.delay_of(peer));
    }
    EXPECT_GT(delays[0], 50ms);
    EXPECT_LE(delays[0], std::chrono::milliseconds(LoginLane::DELAY_FIRST_MS));
    EXPECT_GT(delays[1], delays[0] + 50ms);
    EXPECT_GT(delays[2], delays[1] + 150ms);
    for (int i = 0; i < 30; ++i)
        lane.note_failure(peer);
    EXPECT_LE(lane.delay_of(peer), std::chrono::milliseconds(LoginLane::DELAY_MAX_MS));
    EXPECT_GT(lane.delay_of(peer), std::chrono::milliseconds(LoginLane::DELAY_MAX_MS / 2));
    EXPECT_EQ(lane.delay_of("10.0.0.4"), 0ms) << "other addresses are not slowed";

    // A login of the throttled address waits for its delay; once the server stops, it does not.
    lane.start(2);
    std::atomic<bool> ran{false};
    std::thread waiting([&] { lane.run(peer, [&] { ran = true; }); });
    lane.run("10.0.0.4", [] {});
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ran.load()) << "still waiting for its delay";
    lane.hurry();
    waiting.join();
    EXPECT_TRUE(ran.load());
}

} // namespace
