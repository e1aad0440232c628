# One line per benchmark driver: ht_bench(<name> <libs...>).
ht_bench(redis_get ht_kvstore)
ht_bench(idle_conns)
ht_bench(db_wallet ht_db ht_http)
ht_bench(app_limits ht_jwtkit ht_db)
ht_bench(kernel_costs)
