# Fails when the management library needs libcrypto or libssl, or leaves an OpenSSL function to
# be resolved at load time.
execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIB}")
endif()
if(dynamic MATCHES "lib(crypto|ssl)[.]so")
  message(FATAL_ERROR "${LIB} needs OpenSSL:\n${dynamic}")
endif()
execute_process(COMMAND ${NM} -D --undefined-only ${LIB} OUTPUT_VARIABLE undefined
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]*(EVP_|OPENSSL_|CRYPTO_|SSL_|BN_|EC_|RSA_|SM4_)[^\n]*" found
       "${undefined}")
if(found)
  message(FATAL_ERROR "${LIB} calls OpenSSL: ${found}")
endif()
