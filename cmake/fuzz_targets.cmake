# The fuzz targets, fuzz/<name>.cpp, and the libraries each drives. Read by cmake/fuzz.cmake (the
# libFuzzer build) and cmake/fuzz_seeds.cmake (the test build), each with its own ht_fuzz.
ht_fuzz(http_request ht_http)
ht_fuzz(resp_reply ht_kvstore)
ht_fuzz(jwt_verify ht_jwtkit OpenSSL::Crypto)
ht_fuzz(json_decode ht_core)
ht_fuzz(ecpm_plain ht_ecpmverify)
ht_fuzz(pem_base64 ht_ecpmverify)
ht_fuzz(router ht_http)
