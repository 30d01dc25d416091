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

#include <algorithm>
#include <atomic>
#include <functional>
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

// Strangers guess from many addresses at once, each address queueing logins: a user whose address
// has failed fewer logins starts before all of them, right after the logins running when it came.
TEST(LoginLane, AnAddressWithFewerFailuresGoesBeforeAddressesThatGuess)
{
    struct Case {
        const char* name;
        int addresses;        // strangers' addresses, each with two logins queued
        int stranger_failures; // failed logins of each of them so far
        int user_failures;
    };
    const Case cases[] = {
        {"eight addresses that guessed once", 8, 1, 0},
        {"forty-eight addresses that guessed ten times", 48, LoginLane::FREE_FAILURES, 0},
        {"a user who mistyped once among addresses that guessed three times", 16, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoginLane lane;
        lane.start(2);
        auto peer = [](int a) { return "10.1." + std::to_string(a) + ".1"; };
        for (int a = 0; a < c.addresses; ++a)
            for (int f = 0; f < c.stranger_failures; ++f)
                lane.note_failure(peer(a));
        for (int f = 0; f < c.user_failures; ++f)
            lane.note_failure("10.2.0.1");
        std::mutex m;
        std::vector<std::string> started;
        std::atomic<bool> go{false};
        auto count = [&] {
            std::lock_guard<std::mutex> g(m);
            return started.size();
        };
        std::vector<std::thread> strangers;
        for (int a = 0; a < c.addresses; ++a)
            for (int k = 0; k < 2; ++k)
                strangers.emplace_back([&, a] {
                    lane.run(peer(a), [&] {
                        {
                            std::lock_guard<std::mutex> g(m);
                            started.push_back("stranger");
                        }
                        while (!go.load())
                            std::this_thread::sleep_for(1ms);
                        // A login takes a while: a thread that took the user's login and is
                        // descheduled before it starts sees few others start meanwhile.
                        std::this_thread::sleep_for(10ms);
                    });
                });
        // Both threads hold a stranger's login, and every other one is queued.
        auto queued = [&] {
            std::size_t n = 0;
            for (int a = 0; a < c.addresses; ++a)
                n += lane.waiting(peer(a));
            return n;
        };
        while (count() < 2 || queued() < std::size_t(2 * c.addresses - 2))
            std::this_thread::sleep_for(1ms);
        std::thread user([&] {
            lane.run("10.2.0.1", [&] {
                std::lock_guard<std::mutex> g(m);
                started.push_back("user");
            });
        });
        while (lane.waiting("10.2.0.1") == 0)
            std::this_thread::sleep_for(1ms);
        go = true;
        user.join();
        for (auto& t : strangers)
            t.join();
        ASSERT_EQ(started.size(), std::size_t(2 * c.addresses + 1));
        std::size_t at = std::find(started.begin(), started.end(), "user") - started.begin();
        // The two running when it came, then the user's: it was queued before either ended (the
        // order is seen when the logins start, so a loaded machine may start a stranger's or two
        // between; taken in turn with the strangers, the user's would wait behind a round of them).
        EXPECT_LE(at, 4u) << "the user's login waited behind strangers' guesses";
    }
}

// A user's client logs in on two connections at once while strangers who guessed have logins
// queued: the user's second login goes before theirs, though the first one still runs.
TEST(LoginLane, AUsersSecondLoginGoesBeforeStrangersThatGuessedWhileItsFirstRuns)
{
    LoginLane lane;
    lane.start(2);
    for (int f = 0; f < 5; ++f)
        for (const char* x : {"10.4.0.1", "10.4.0.2", "10.4.0.3"})
            lane.note_failure(x);
    std::mutex m;
    std::vector<std::string> started;
    std::atomic<bool> first_done{false}, x0_done{false}, rest{false};
    auto login = [&](const char* name, std::atomic<bool>* until) {
        return [&, name, until] {
            {
                std::lock_guard<std::mutex> g(m);
                started.push_back(name);
            }
            while (!until->load())
                std::this_thread::sleep_for(1ms);
        };
    };
    auto count = [&] {
        std::lock_guard<std::mutex> g(m);
        return started.size();
    };
    std::vector<std::thread> threads;
    auto run = [&](const char* peer, std::function<void()> fn) {
        threads.emplace_back([&lane, peer, fn] { lane.run(peer, fn); });
    };
    run("10.5.0.1", login("user1", &first_done));
    while (count() < 1)
        std::this_thread::sleep_for(1ms);
    run("10.4.0.1", login("x0", &x0_done));
    while (count() < 2)
        std::this_thread::sleep_for(1ms);
    run("10.4.0.2", login("x1", &rest));
    run("10.4.0.3", login("x2", &rest));
    while (lane.waiting("10.4.0.2") + lane.waiting("10.4.0.3") < 2)
        std::this_thread::sleep_for(1ms);
    run("10.5.0.1", login("user2", &rest));
    while (lane.waiting("10.5.0.1") == 0)
        std::this_thread::sleep_for(1ms);
    x0_done = true; // one thread comes free: whose login does it take?
    while (count() < 3)
        std::this_thread::sleep_for(1ms);
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(started[2], "user2") << "the user's second login waited behind strangers' guesses";
    }
    first_done = true;
    rest = true;
    for (auto& t : threads)
        t.join();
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

// Strangers have queued many slow logins when the server is asked to stop: those not yet started
// are dropped at once, whether queued before the stop or after it, and the running ones end as
// they would.
// Logins of throttled addresses wait for their delays, the threads idle, when the server stops:
// none of them starts after the stop.
TEST(LoginLane, ClosingStartsNoThrottledLoginThatWaitedForItsDelay)
{
    LoginLane lane;
    lane.start(2);
    const char* peers[] = {"10.6.0.1", "10.6.0.2", "10.6.0.3"};
    // Enough failures for the longest delay: a loaded machine queues all nine well within it.
    for (const char* p : peers)
        for (int f = 0; f < LoginLane::FREE_FAILURES + 12; ++f)
            lane.note_failure(p);
    std::atomic<int> started{0}, dropped{0};
    std::vector<std::thread> queued;
    for (int i = 0; i < 9; ++i)
        queued.emplace_back([&, i] {
            if (!lane.run(peers[i % 3], [&] { ++started; }))
                ++dropped;
        });
    for (int i = 0; i < 2000; ++i) {
        std::size_t waiting = 0;
        for (const char* p : peers)
            waiting += lane.waiting(p);
        if (waiting == 9)
            break;
        std::this_thread::sleep_for(1ms);
    }
    lane.close();
    for (auto& t : queued)
        t.join();
    EXPECT_EQ(started.load(), 0) << "a throttled login was hashed after the stop";
    EXPECT_EQ(dropped.load(), 9);
}

TEST(LoginLane, ClosingDropsTheLoginsNotYetStarted)
{
    LoginLane lane;
    lane.start(2);
    std::atomic<int> started{0}, finished{0}, dropped{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> queued;
    for (int i = 0; i < 40; ++i)
        queued.emplace_back([&, i] {
            bool ran = lane.run("10.3.0." + std::to_string(i % 8), [&] {
                ++started;
                while (!go.load())
                    std::this_thread::sleep_for(1ms);
                ++finished;
            });
            if (!ran)
                ++dropped;
        });
    while (started.load() < 2)
        std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 2000 && dropped.load() + 2 < 40; ++i) {
        std::size_t waiting = 0;
        for (int a = 0; a < 8; ++a)
            waiting += lane.waiting("10.3.0." + std::to_string(a));
        if (waiting == 38)
            break;
        std::this_thread::sleep_for(1ms);
    }
    lane.close();
    auto t0 = std::chrono::steady_clock::now();
    while (dropped.load() < 38 && std::chrono::steady_clock::now() - t0 < 5s)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(dropped.load(), 38) << "the queued logins return at once, while the running ones still run";
    EXPECT_FALSE(lane.run("10.3.0.9", [] {})) << "a login queued after the stop is dropped too";
    go = true;
    for (auto& t : queued)
        t.join();
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(finished.load(), 2);
}

} // namespace

namespace {

// With the queue of waiting logins full, a login from a new address gets a place as long as
// another address stands behind it (more failed logins, then more logins waiting); the newest
// login of the address furthest back gives way. A newcomer is turned away only when its own
// address already stands furthest back. Strangers whose logins gave way and who send them again
// at once do not take the place back.
TEST(LoginLane, AFullQueueTurnsAwayOnlyALoginWhoseAddressAlreadyHoldsTheMost)
{
    struct Case {
        const char* name;
        int addresses;         // strangers' addresses
        int waiting_each;      // logins each of them has waiting
        int stranger_failures; // failed logins of each of them so far
        int user_waiting;      // logins of the newcomer's address already waiting
        int user_failures;
        bool admitted;         // the newcomer's login gets a place
    };
    const Case cases[] = {
        {"logins from 48 addresses, none refused yet, each one waiting", 48, 1, 0, 0, 0, true},
        {"logins from 48 addresses that failed once, each one waiting", 48, 1, 1, 0, 0, true},
        {"logins from 16 addresses, none refused yet, each three waiting", 16, 3, 0, 0, 0, true},
        {"a user who mistyped once among 16 addresses that guessed three times, each two waiting", 16, 2, 3, 0, 1,
         true},
        {"a second login of an address with one waiting, beside 48 addresses with one each", 48, 1, 0, 1, 0, false},
        {"a login of an address that failed more than the 16 others waiting", 16, 1, 0, 0, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int queued = c.addresses * c.waiting_each + c.user_waiting;
        LoginLane lane;
        lane.start(2, queued);
        auto peer = [](int a) { return "10.3." + std::to_string(a) + ".1"; };
        const std::string user = "10.4.0.1";
        for (int a = 0; a < c.addresses; ++a)
            for (int f = 0; f < c.stranger_failures; ++f)
                lane.note_failure(peer(a));
        for (int f = 0; f < c.user_failures; ++f)
            lane.note_failure(user);
        std::atomic<bool> go{false};
        std::atomic<int> running{0};
        std::mutex m;
        std::vector<std::string> ran;
        auto login = [&](const std::string& who) {
            return [&, who] {
                running.fetch_add(1);
                while (!go.load())
                    std::this_thread::sleep_for(1ms);
                std::lock_guard<std::mutex> g(m);
                ran.push_back(who);
            };
        };
        std::vector<std::thread> threads;
        std::atomic<int> turned_away{0};
        auto send = [&](const std::string& from, const std::string& who, std::atomic<int>* refused) {
            threads.emplace_back([&, from, who, refused] {
                if (!lane.run(from, login(who)))
                    refused->fetch_add(1);
            });
        };
        // Both login threads are held by logins of an address of their own.
        for (int i = 0; i < 2; ++i)
            send("10.5.0.1", "holder", &turned_away);
        while (running.load() < 2)
            std::this_thread::sleep_for(1ms);
        auto total_waiting = [&] {
            std::size_t n = lane.waiting(user) + lane.waiting("10.5.0.1");
            for (int a = 0; a < c.addresses; ++a)
                n += lane.waiting(peer(a));
            return n;
        };
        for (int i = 0; i < c.user_waiting; ++i)
            send(user, "user's earlier", &turned_away);
        for (int a = 0; a < c.addresses; ++a)
            for (int k = 0; k < c.waiting_each; ++k)
                send(peer(a), "stranger", &turned_away);
        while (total_waiting() < std::size_t(queued))
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(turned_away.load(), 0);

        // The newcomer's login.
        std::atomic<int> user_refused{0};
        std::atomic<bool> user_done{false};
        threads.emplace_back([&] {
            if (!lane.run(user, login("user")))
                user_refused.fetch_add(1);
            user_done = true;
        });
        while (!user_done.load() && lane.waiting(user) == std::size_t(c.user_waiting))
            std::this_thread::sleep_for(1ms);
        // Whatever is turned away or gives way has its run() return at once.
        auto wait_for = [](const std::function<bool()>& done) {
            for (auto t0 = std::chrono::steady_clock::now(); !done();) {
                if (std::chrono::steady_clock::now() - t0 > 20s)
                    return false;
                std::this_thread::sleep_for(1ms);
            }
            return true;
        };
        if (c.admitted) {
            EXPECT_TRUE(wait_for([&] { return user_done.load() || turned_away.load() == 1; }));
            EXPECT_FALSE(user_done.load()) << "the newcomer's login was turned away from a full queue";
            EXPECT_EQ(turned_away.load(), 1) << "one stranger's login gave way";
            // Every stranger sends another login at once (the one that gave way too). Each is
            // turned away or takes the place of another stranger's: the queue stays full, and
            // each of them ends one run() early. None takes the newcomer's place.
            std::atomic<int> again_refused{0};
            for (int a = 0; a < c.addresses; ++a)
                send(peer(a), "stranger again", &again_refused);
            EXPECT_TRUE(wait_for([&] {
                return user_done.load() || again_refused.load() + turned_away.load() - 1 == c.addresses;
            }));
            EXPECT_FALSE(user_done.load()) << "the newcomer's login lost its place to a stranger's";
            EXPECT_EQ(lane.waiting(user), std::size_t(c.user_waiting + 1));
        } else {
            EXPECT_TRUE(wait_for([&] { return user_done.load(); }));
            EXPECT_EQ(user_refused.load(), 1) << "a login took the place of one that stood before it";
            EXPECT_EQ(turned_away.load(), 0);
        }
        go = true;
        for (auto& t : threads)
            t.join();
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(std::count(ran.begin(), ran.end(), "user"), c.admitted ? 1 : 0);
    }
}

} // namespace
