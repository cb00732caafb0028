// The token library's statuses as PKCS#11 return values: every status the module names, and
// some it does not, answered by the token library to C_GenerateRandom, which hands the status
// to the module's one mapping unchanged.
#include <gtest/gtest.h>

#include <string>

#include "pkcs11/module_fixture.h"
#include "support/param_print.h"

namespace orv::test {
namespace {

struct StatusCase {
    const char* name;
    ULONG sar;
    CK_RV expected;
};
ORV_PRINT_PARAMS_BY_NAME

class CardStatuses : public ModuleTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CardStatuses, BecomeTheirReturnValue) {
    CK_SESSION_HANDLE s = Open(false);
    FakeCard::Get().failures["GenRandom"] = GetParam().sar;
    CK_BYTE out[8] = {};
    EXPECT_EQ(f_->C_GenerateRandom(s, out, sizeof out), GetParam().expected);
    EXPECT_EQ(FakeCard::Get().calls["GenRandom"], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Token, CardStatuses,
    ::testing::Values(
        StatusCase{"ok", SAR_OK, CKR_OK},
        StatusCase{"pin_incorrect", SAR_PIN_INCORRECT, CKR_PIN_INCORRECT},
        StatusCase{"pin_locked", SAR_PIN_LOCKED, CKR_PIN_LOCKED},
        StatusCase{"pin_invalid", SAR_PIN_INVALID, CKR_PIN_INVALID},
        StatusCase{"pin_len_range", SAR_PIN_LEN_RANGE, CKR_PIN_LEN_RANGE},
        StatusCase{"user_not_logged_in", SAR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN},
        StatusCase{"user_already_logged_in", SAR_USER_ALREADY_LOGGED_IN,
                   CKR_USER_ALREADY_LOGGED_IN},
        StatusCase{"user_pin_not_initialized", SAR_USER_PIN_NOT_INITIALIZED,
                   CKR_USER_PIN_NOT_INITIALIZED},
        StatusCase{"user_type_invalid", SAR_USER_TYPE_INVALID, CKR_USER_TYPE_INVALID},
        StatusCase{"device_removed", SAR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
        StatusCase{"memory", SAR_MEMORYERR, CKR_HOST_MEMORY},
        StatusCase{"buffer_too_small", SAR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL},
        StatusCase{"no_room", SAR_NO_ROOM, CKR_DEVICE_MEMORY},
        StatusCase{"max_containers", SAR_REACH_MAX_CONTAINER_COUNT, CKR_DEVICE_MEMORY},
        StatusCase{"data_length", SAR_INDATALENERR, CKR_DATA_LEN_RANGE},
        StatusCase{"data", SAR_INDATAERR, CKR_DATA_INVALID},
        StatusCase{"decrypt_padding", SAR_DECRYPTPADERR, CKR_ENCRYPTED_DATA_INVALID},
        StatusCase{"hash_not_equal", SAR_HASHNOTEQUALERR, CKR_SIGNATURE_INVALID},
        StatusCase{"modulus_length", SAR_MODULUSLENERR, CKR_KEY_SIZE_RANGE},
        StatusCase{"rsa_modulus_length", SAR_RSAMODULUSLENERR, CKR_KEY_SIZE_RANGE},
        StatusCase{"key_usage", SAR_KEYUSAGEERR, CKR_KEY_FUNCTION_NOT_PERMITTED},
        StatusCase{"not_supported", SAR_NOTSUPPORTYETERR, CKR_FUNCTION_NOT_SUPPORTED},
        StatusCase{"invalid_parameter", SAR_INVALIDPARAMERR, CKR_ARGUMENTS_BAD},
        // Everything else is the device's failure, never success.
        StatusCase{"fail", SAR_FAIL, CKR_DEVICE_ERROR},
        StatusCase{"unknown", SAR_UNKNOWNERR, CKR_DEVICE_ERROR},
        StatusCase{"generator", SAR_GENRANDERR, CKR_DEVICE_ERROR},
        StatusCase{"invalid_handle", SAR_INVALIDHANDLEERR, CKR_DEVICE_ERROR},
        StatusCase{"file_not_exist", SAR_FILE_NOT_EXIST, CKR_DEVICE_ERROR},
        StatusCase{"past_the_last", SAR_REACH_MAX_CONTAINER_COUNT + 1, CKR_DEVICE_ERROR},
        StatusCase{"all_ones", 0xFFFFFFFFu, CKR_DEVICE_ERROR}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace orv::test
