# One suite per folder under tests/; an empty folder adds nothing.
ht_tests(core ht_core)
ht_tests(config ht_config)
ht_tests(http ht_http)
ht_tests(answer ht_answer)
ht_tests(kvstore ht_kvstore ht_http)
ht_tests(db ht_db ht_http)
ht_tests(ratelimit ht_ratelimit)
ht_tests(jwtkit ht_jwtkit)
ht_tests(wechatlogin ht_wechatlogin)
ht_tests(authapp ht_authapp)
ht_tests(auth ht_auth)
ht_tests(ecpmverify ht_ecpmverify)
ht_tests(advalue ht_advalue)
ht_tests(appapi ht_appapi)
ht_tests(admin ht_admin)
ht_tests(server ht_server)
ht_tests(e2e ht_server)

# The fuzz targets over their committed seeds.
include(cmake/fuzz_seeds.cmake)

# The pages in headless Chromium; tests/browser/run.sh installs playwright-core itself (npm ci).
add_test(NAME browser COMMAND ${CMAKE_SOURCE_DIR}/tests/browser/run.sh)
set_tests_properties(browser PROPERTIES
  ENVIRONMENT "HT_SOURCE_DIR=${CMAKE_SOURCE_DIR};HT_BINARY=$<TARGET_FILE:hollowtide-server>;HT_DEMO_TOKEN=$<TARGET_FILE:hollowtide-demo-token>;HT_BROWSER_DIR=${CMAKE_BINARY_DIR}/browser"
  SKIP_RETURN_CODE 77
  TIMEOUT 600)

# The script that starts and stops the services, against real MariaDB and Redis.
add_test(NAME services_script COMMAND ${CMAKE_SOURCE_DIR}/tests/scripts/services_test.sh)
set_tests_properties(services_script PROPERTIES ENVIRONMENT "HT_SOURCE_DIR=${CMAKE_SOURCE_DIR}" TIMEOUT 300)
