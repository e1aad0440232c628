#pragma once
// The plumbing of the benchmark limits that run statements straight through MariaDB Connector/C,
// with nothing of ours around them. Connection settings come from HT_MYSQL_HOST, HT_MYSQL_PORT,
// HT_MYSQL_USER, HT_MYSQL_PASS; any failure ends the program with the driver's message.
#include <errno.h>
#include <mariadb/mysql.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace rawmysql {

inline std::string env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline MYSQL* connect(const std::string& dbName) {
  MYSQL* m = mysql_init(nullptr);
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, env("HT_MYSQL_HOST").c_str(), env("HT_MYSQL_USER").c_str(),
                          env("HT_MYSQL_PASS").c_str(), dbName.c_str(),
                          static_cast<unsigned>(std::atoi(env("HT_MYSQL_PORT").c_str())), nullptr, 0)) {
    die(mysql_error(m));
  }
  return m;
}

inline MYSQL_STMT* prepare(MYSQL* m, const char* sql) {
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (mysql_stmt_prepare(st, sql, std::strlen(sql))) die(mysql_stmt_error(st));
  return st;
}

// Binds the parameters, executes, and reads any rows into result.
inline void run(MYSQL_STMT* st, std::vector<MYSQL_BIND>& params, MYSQL_BIND* result = nullptr) {
  if (!params.empty() && mysql_stmt_bind_param(st, params.data())) die(mysql_stmt_error(st));
  if (mysql_stmt_execute(st)) die(mysql_stmt_error(st));
  if (mysql_stmt_field_count(st) > 0) {
    if (result && mysql_stmt_bind_result(st, result)) die(mysql_stmt_error(st));
    int rc;
    while ((rc = mysql_stmt_fetch(st)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
    }
    if (rc != MYSQL_NO_DATA) die(mysql_stmt_error(st));
  }
}

inline MYSQL_BIND intBind(int64_t* v) {
  MYSQL_BIND b{};
  b.buffer_type = MYSQL_TYPE_LONGLONG;
  b.buffer = v;
  return b;
}

inline MYSQL_BIND textBind(const std::string& s) {
  MYSQL_BIND b{};
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = const_cast<char*>(s.data());
  b.buffer_length = s.size();
  return b;
}

}  // namespace rawmysql
