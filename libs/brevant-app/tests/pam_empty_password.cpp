// A PAM module for the tests: an account with no password, as pam_unix
// with `nullok` checks one. An empty answer passes unless the application
// said an empty password mustn't (PAM_DISALLOW_NULL_AUTHTOK).
#include <security/pam_appl.h>
#include <security/pam_modules.h>

#include <cstdlib>
#include <cstring>

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int, const char**) {
    const pam_conv* conv = nullptr;
    if (pam_get_item(pamh, PAM_CONV, reinterpret_cast<const void**>(&conv)) != PAM_SUCCESS || conv == nullptr)
        return PAM_CONV_ERR;
    pam_message message{PAM_PROMPT_ECHO_OFF, "Password: "};
    const pam_message* messages[] = {&message};
    pam_response* response = nullptr;
    if (conv->conv(1, messages, &response, conv->appdata_ptr) != PAM_SUCCESS || response == nullptr)
        return PAM_CONV_ERR;
    const bool empty = response->resp == nullptr || response->resp[0] == '\0';
    if (response->resp != nullptr) {
        std::memset(response->resp, 0, std::strlen(response->resp));
        std::free(response->resp);
    }
    std::free(response);
    if (!empty) return PAM_AUTH_ERR;
    return (flags & PAM_DISALLOW_NULL_AUTHTOK) != 0 ? PAM_AUTH_ERR : PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }

}
