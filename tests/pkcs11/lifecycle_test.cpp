// The module's life: C_Initialize's arguments and locking choices, C_Finalize, a forked child,
// and every C_ function before initialisation and with hostile arguments.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "pkcs11/function_names.h"
#include "pkcs11/module_fixture.h"
#include "support/param_print.h"

namespace orv::test {
namespace {

// Calls a function of the list with every argument zero: null pointers, handle 0, length 0.
template <class... A>
CK_RV CallWithZeros(CK_RV (*fn)(A...)) {
    // The parameter types are deduced from the function pointer, and A{} value-initialises each
    // one, so one template fits every signature in the list.
    return fn(A{}...);
}

// The same with one valid session handle first, the rest zero.
template <class... A>
CK_RV CallWithSession(CK_SESSION_HANDLE s, CK_RV (*fn)(CK_SESSION_HANDLE, A...)) {
    // Overload resolution prefers this version when the first parameter has the type of a session
    // handle. That type is a plain unsigned long, the same as a slot number, so functions that
    // take a slot first also land here and receive the handle as their slot.
    return fn(s, A{}...);
}
// The fallback for functions whose first parameter is something else, such as C_GetInfo with its
// pointer. It calls nothing and returns an error, so a check that expects anything but CKR_OK
// passes for them without testing them.
template <class... A>
CK_RV CallWithSession(CK_SESSION_HANDLE, CK_RV (*)(A...)) {
    return CKR_SESSION_HANDLE_INVALID;  // not a session function
}

// Connects the module to the fake card but leaves C_Initialize to the test. TearDown does not
// finalise either, so a test that initialises successfully has to call C_Finalize itself or the
// next one starts with a live module.
class Uninitialised : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears the recorded calls of earlier tests; the check that the token library was never
        // called depends on it.
        FakeCard::Get().Reset();
        p11::UseEdge(&FakeEdge());
        f_ = p11::FunctionList();
    }
    // Detaches the fake again, so that a later test has to choose its own edge.
    void TearDown() override { p11::UseEdge(nullptr); }
    CK_FUNCTION_LIST* f_ = nullptr;
};

TEST_F(Uninitialised, EveryFunctionSaysSoExceptTheTwoThatStartIt) {
    // Guards against an empty list, for which the loop of checks would pass without having looked
    // at anything.
    int checked = 0;
// The list macro applies this to every name it holds, so a function added there is covered without
// a change here. The two exceptions are compared by name at run time because the macro cannot
// leave out entries.
#define CHECK_ONE(name)                                                                      \
    if (std::string(#name) != "C_Initialize" && std::string(#name) != "C_GetFunctionList") { \
        EXPECT_EQ(CallWithZeros(f_->name), CKR_CRYPTOKI_NOT_INITIALIZED) << #name;           \
        ++checked;                                                                           \
    }
    ORV_P11_FUNCTIONS(CHECK_ONE)
#undef CHECK_ONE
    EXPECT_GT(checked, 0);
    EXPECT_TRUE(FakeCard::Get().calls.empty()) << "the token library was called";
}

TEST_F(Uninitialised, FunctionListAndVersion) {
    CK_FUNCTION_LIST* list = nullptr;
    EXPECT_EQ(p11::fn::GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11::fn::GetFunctionList(&list), CKR_OK);
    // Both ways to the list must give the same pointer, not just equal contents.
    EXPECT_EQ(list, f_);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 40);
#define NOT_NULL(name) EXPECT_NE(list->name, nullptr) << #name;
    ORV_P11_FUNCTIONS(NOT_NULL)
#undef NOT_NULL
}

// usesCallbacks is looked at only in rows that expect CKR_OK, since a refused initialisation
// returns from the test before the counters are read.
struct InitCase {
    const char* name;
    CK_FLAGS flags;
    int callbacks;  // how many of the four mutex callbacks are given
    bool reserved;
    CK_RV expected;
    bool usesCallbacks;
};
ORV_PRINT_PARAMS_BY_NAME

std::atomic<int> g_created{0}, g_locked{0};
// The module sees only an opaque pointer, so the mutex lives on the heap until CountDestroy casts
// it back to the same type and deletes it.
CK_RV CountCreate(CK_VOID_PTR_PTR m) {
    ++g_created;
    *m = new std::mutex;
    return CKR_OK;
}
CK_RV CountDestroy(CK_VOID_PTR m) {
    delete static_cast<std::mutex*>(m);
    return CKR_OK;
}
CK_RV CountLock(CK_VOID_PTR m) {
    // Counted before the mutex is held, so several threads may be here at once; that is why the
    // counter is atomic.
    ++g_locked;
    static_cast<std::mutex*>(m)->lock();
    return CKR_OK;
}
CK_RV CountUnlock(CK_VOID_PTR m) {
    static_cast<std::mutex*>(m)->unlock();
    return CKR_OK;
}

class InitArgs : public Uninitialised, public ::testing::WithParamInterface<InitCase> {};

// The callbacks are added cumulatively: a count of 2 supplies create and destroy but neither lock
// nor unlock, which is the incomplete set that must be refused.
TEST_P(InitArgs, LockingAndArguments) {
    const InitCase& c = GetParam();
    CK_C_INITIALIZE_ARGS args{};
    args.flags = c.flags;
    if (c.callbacks >= 1) args.CreateMutex = CountCreate;
    if (c.callbacks >= 2) args.DestroyMutex = CountDestroy;
    if (c.callbacks >= 3) args.LockMutex = CountLock;
    if (c.callbacks >= 4) args.UnlockMutex = CountUnlock;
    int reservedByte = 0;
    if (c.reserved) args.pReserved = &reservedByte;
    // The counters are globals shared by all rows in the process, so what an earlier row counted
    // must not carry over.
    g_created = g_locked = 0;
    ASSERT_EQ(f_->C_Initialize(&args), c.expected);
    if (c.expected != CKR_OK) {
        // A refused C_Initialize must leave the module as it was, so the next call still reports
        // it as not initialised and there is nothing to finalise.
        CK_INFO info;
        EXPECT_EQ(f_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
        return;
    }
    CK_INFO info;
    EXPECT_EQ(f_->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    // Read after C_Finalize, so that the whole life of the module has been counted. With callbacks
    // and CKF_OS_LOCKING_OK both given, the expected value is false: the module then takes the
    // system's locks and leaves the callbacks alone.
    EXPECT_EQ(g_created > 0 && g_locked > 0, c.usesCallbacks);
}

INSTANTIATE_TEST_SUITE_P(
    Module, InitArgs,
    ::testing::Values(InitCase{"none", 0, 0, false, CKR_OK, false},
                      InitCase{"os_locking", CKF_OS_LOCKING_OK, 0, false, CKR_OK, false},
                      InitCase{"callbacks_only", 0, 4, false, CKR_OK, true},
                      InitCase{"os_locking_over_callbacks", CKF_OS_LOCKING_OK, 4, false, CKR_OK,
                               false},
                      InitCase{"some_callbacks", 0, 2, false, CKR_ARGUMENTS_BAD, false},
                      InitCase{"reserved_set", 0, 0, true, CKR_ARGUMENTS_BAD, false}),
    [](const auto& param) { return std::string(param.param.name); });

// With the application's mutex callbacks alone, threads still reach the token library one at
// a time.
TEST_F(Uninitialised, CallbackLockingSerialisesThreads) {
    // One device with one application gives one slot, which fits the single entry announced by n
    // below; a second slot would make C_GetSlotList fail.
    FakeCard::Get().AddDevice("Reader A").apps.push_back(FakeApp{"APP1"});
    CK_C_INITIALIZE_ARGS args{};
    // All four callbacks with flags left at 0 tell the module that it must lock through them and
    // may not use the system's own locks.
    args.CreateMutex = CountCreate;
    args.DestroyMutex = CountDestroy;
    args.LockMutex = CountLock;
    args.UnlockMutex = CountUnlock;
    ASSERT_EQ(f_->C_Initialize(&args), CKR_OK);
    CK_SLOT_ID slot = 0;
    CK_ULONG n = 1;
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
    std::vector<std::thread> threads;
    // The threads only count, and the main thread checks after the join. The counter is atomic
    // because all four may raise it at once.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
            // A read-only session is enough here, because random bytes need neither write access
            // nor a login.
            if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
                ++failures;
                return;
            }
            for (int i = 0; i < 50; ++i) {
                CK_BYTE random[8];
                if (f_->C_GenerateRandom(s, random, sizeof random) != CKR_OK) ++failures;
            }
            f_->C_CloseSession(s);
        });
    }
    // Joined before the results are read and before C_Finalize, which must not run while other
    // threads are still inside the module.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, 0);
    // The fake sets this when a second call enters it before the first has left. It catches
    // missing locking even if every call happened to return CKR_OK.
    EXPECT_FALSE(FakeCard::Get().overlapped);
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
}

TEST_F(Uninitialised, InitialiseTwiceFinaliseTwice) {
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    int reserved = 0;
    // A refused finalise must change nothing, which the successful one on the next line confirms.
    EXPECT_EQ(f_->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // And again from the start, as a program that loads the module twice does.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
}

TEST_F(Uninitialised, WithoutAnEdgeInitialiseFails) {
    // Takes back the edge that SetUp supplied, leaving the module with no token library to work
    // on.
    p11::UseEdge(nullptr);
    EXPECT_EQ(f_->C_Initialize(nullptr), CKR_GENERAL_ERROR);
}

class Lifecycle : public ModuleTest {};

TEST_F(Lifecycle, InfoFieldsArePaddedText) {
    CK_INFO info;
    // Filled with a value that is neither a space nor a terminator, so a byte the module fails to
    // write shows up in the checks below.
    std::memset(&info, 0xAA, sizeof info);
    EXPECT_EQ(f_->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(f_->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
    EXPECT_EQ(info.flags, 0u);
    const std::string manufacturer(reinterpret_cast<char*>(info.manufacturerID),
                                   sizeof info.manufacturerID);
    EXPECT_EQ(manufacturer.substr(0, 4), "ORV ");
    // Together with the prefix check this allows only the letters of the name and spaces, so a
    // zero byte or a left-over 0xAA in the padding would fail. The field has no terminator, hence
    // the explicit length above.
    EXPECT_EQ(manufacturer.find_first_not_of("ORV "), std::string::npos);
    const std::string description(reinterpret_cast<char*>(info.libraryDescription),
                                  sizeof info.libraryDescription);
    EXPECT_EQ(description.find('\0'), std::string::npos);
    EXPECT_EQ(description.back(), ' ');
}

TEST_F(Lifecycle, FinaliseClosesSessionsAndForgetsTheLogin) {
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    // Makes sure the login reached the card; otherwise the check after C_Finalize would pass for
    // the wrong reason.
    ASSERT_TRUE(App().user.verified);
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    EXPECT_FALSE(App().user.verified) << "the PIN stays verified after C_Finalize";
    // The fake counts open handles by kind, so a leak is reported with the kind that was left
    // open.
    for (const auto& [kind, count] : FakeCard::Get().open)
        EXPECT_EQ(count, 0) << kind;
    // Initialised again so that the old handle is judged as a handle; without this the answer
    // would only be that the module is not initialised.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_INFO info;
    EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
}

// A child after fork() must initialise again before any use; it must not use the parent's
// sessions (their card state is the parent's).
TEST_F(Lifecycle, ForkedChildMustInitialiseAgain) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no fork";
#else
    CK_SESSION_HANDLE s = Open();
    ASSERT_NE(s, CK_INVALID_HANDLE);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        CK_INFO info;
        CK_SESSION_INFO sinfo;
        if (f_->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) code |= 1;
        if (f_->C_GetSessionInfo(s, &sinfo) != CKR_CRYPTOKI_NOT_INITIALIZED) code |= 2;
        if (f_->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) code |= 4;
        if (f_->C_Initialize(nullptr) != CKR_OK) code |= 8;
        if (f_->C_GetInfo(&info) != CKR_OK) code |= 16;
        if (f_->C_GetSessionInfo(s, &sinfo) != CKR_SESSION_HANDLE_INVALID) code |= 32;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
    // The parent's session is untouched.
    CK_SESSION_INFO info;
    EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_OK);
#endif
}

// Hostile arguments to every function: handle 0 and null pointers never crash and never
// succeed, except where nothing at all is a valid request.
TEST_F(Lifecycle, EveryFunctionRefusesZeroArguments) {
    // C_Finalize accepts a null argument and would shut the module down in the middle of the list,
    // after which the remaining functions would be refused merely for being uninitialised.
    const std::set<std::string> zeroIsValid = {"C_Finalize", "C_GetFunctionList"};
#define CHECK_ONE(name)                                      \
    if (zeroIsValid.count(#name) == 0) {                     \
        EXPECT_NE(CallWithZeros(f_->name), CKR_OK) << #name; \
    }
    ORV_P11_FUNCTIONS(CHECK_ONE)
#undef CHECK_ONE
}

TEST_F(Lifecycle, EveryFunctionRefusesNullPointersWithAValidSession) {
    CK_SESSION_HANDLE s = Open();
    // What a session with nothing else given may ask for (C_CloseAllSessions takes the handle
    // as a slot number).
    const std::set<std::string> valid = {"C_CloseSession",    "C_FindObjectsInit",
                                         "C_GenerateRandom",  "C_Finalize",
                                         "C_GetFunctionList", "C_CloseAllSessions"};
// Closing the session or finalising partway would make the later checks pass on a dead handle, so
// those functions are left out along with the ones that accept empty input, such as a search
// without a template or zero random bytes.
#define CHECK_ONE(name)                                           \
    if (valid.count(#name) == 0) {                                \
        EXPECT_NE(CallWithSession(s, f_->name), CKR_OK) << #name; \
    }
    ORV_P11_FUNCTIONS(CHECK_ONE)
#undef CHECK_ONE
    CK_SESSION_INFO info;
    // Shows that the session outlived all the refused calls, so they were made on a valid handle.
    EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_OK);
}

TEST_F(Lifecycle, ParallelFunctionsAreRefused) {
    CK_SESSION_HANDLE s = Open();
    EXPECT_EQ(f_->C_GetFunctionStatus(s), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(f_->C_CancelFunction(s), CKR_FUNCTION_NOT_PARALLEL);
    // A handle that was never opened must be reported as such, so the module looks at the handle
    // before it gives the fixed answer.
    EXPECT_EQ(f_->C_GetFunctionStatus(s + 100), CKR_SESSION_HANDLE_INVALID);
}

// Threads with sessions of their own: the module lets one of them into the token library at
// a time (the fake notes any overlap), and each gets its own answers.
TEST_F(Lifecycle, ThreadsAreSerialisedIntoTheTokenLibrary) {
    std::vector<std::thread> threads;
    // One slot for each thread, so no two threads write the same element and plain integers are
    // enough; it also tells which thread failed.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop variable moves on while the thread runs.
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
            CK_SLOT_ID slot = 0;
            CK_ULONG n = 1;
            if (f_->C_GetSlotList(CK_TRUE, &slot, &n) != CKR_OK ||
                f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
                ++failures[t];
                return;
            }
            for (int i = 0; i < 50; ++i) {
                CK_BYTE random[16];
                // Two different calls are mixed, one on the session and one on the slot, so that
                // threads meet in different functions and not only in the same one.
                CK_TOKEN_INFO info;
                if (f_->C_GenerateRandom(s, random, sizeof random) != CKR_OK) ++failures[t];
                if (f_->C_GetTokenInfo(slot, &info) != CKR_OK) ++failures[t];
            }
            if (f_->C_CloseSession(s) != CKR_OK) ++failures[t];
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace orv::test
