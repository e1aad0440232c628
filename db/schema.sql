-- hollowtide relational schema. Idempotent: load with `mariadb DBNAME < db/schema.sql`.
-- Times are DATETIME in the server's local zone (the app sets each session's time_zone).
-- Identifiers compared by equality (WeChat ids, device fingerprints, business and order numbers,
-- task keys) use a binary collation: they are case-sensitive values, and a case-insensitive
-- match could hand one user's identity to another.

-- The texts below (column defaults) are UTF-8 whatever the loading client's locale says.
SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS `account` (
  `id` BIGINT NOT NULL,
  `status` INT NOT NULL DEFAULT 1,
  `risk_level` INT NOT NULL DEFAULT 0,
  `phone_hash` VARCHAR(128) COLLATE utf8mb4_bin NULL DEFAULT NULL,
  `realname_status` INT NOT NULL DEFAULT 0,
  `reg_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- No unique key on unionid/openid: two rows may share a union id.
CREATE TABLE IF NOT EXISTS `identity` (
  `id` BIGINT NOT NULL,
  `account_id` BIGINT NOT NULL,
  `provider` VARCHAR(32) NOT NULL DEFAULT 'wechat',
  `unionid` VARCHAR(128) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `openid` VARCHAR(128) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `nickname` VARCHAR(255) NOT NULL DEFAULT '',
  `avatar` VARCHAR(1024) NOT NULL DEFAULT '',
  `role` INT NOT NULL DEFAULT 1,
  `status` INT NOT NULL DEFAULT 1,
  `linked_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `last_login_at` DATETIME NULL DEFAULT NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_identity_unionid` (`unionid`),
  KEY `idx_identity_openid` (`openid`),
  KEY `idx_identity_account` (`account_id`, `role`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- device_fp is the client's fingerprint byte for byte: any length the login body allows (8 KiB of
-- bytes that are not UTF-8 decode to three bytes each), no trailing-space padding in comparisons
-- (so "abc" and "abc " are two phones), indexed on a prefix.
CREATE TABLE IF NOT EXISTS `device_binding` (
  `id` BIGINT NOT NULL,
  `device_fp` VARBINARY(24576) NOT NULL,
  `account_id` BIGINT NOT NULL,
  `bind_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `last_login_at` DATETIME NULL DEFAULT NULL,
  `change_count` INT NOT NULL DEFAULT 0,
  `last_change_at` DATETIME NULL DEFAULT NULL,
  `withdraw_hold_until` DATETIME NULL DEFAULT NULL,
  `status` INT NOT NULL DEFAULT 1,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_device_binding_fp` (`device_fp`(255), `status`, `bind_at`),
  KEY `idx_device_binding_account` (`account_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One row per account, created on demand by INSERT IGNORE with account_id alone, so every
-- other column has a default. The account id is the key the statements rely on.
CREATE TABLE IF NOT EXISTS `wallet_account` (
  `account_id` BIGINT NOT NULL,
  `balance` BIGINT NOT NULL DEFAULT 0,
  `total_earned` BIGINT NOT NULL DEFAULT 0,
  `withdrawable_fen` INT NOT NULL DEFAULT 0,
  `today_income_coins` BIGINT NOT NULL DEFAULT 0,
  `level` INT NULL DEFAULT NULL,
  `invite_code` VARCHAR(32) COLLATE utf8mb4_bin NULL DEFAULT NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`account_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One row per coin movement; biz_no makes each movement happen once.
CREATE TABLE IF NOT EXISTS `coin_ledger` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `account_id` BIGINT NOT NULL,
  `biz_no` VARCHAR(128) COLLATE utf8mb4_bin NOT NULL,
  `type` VARCHAR(32) NOT NULL,
  `amount` BIGINT NOT NULL,
  `balance` BIGINT NOT NULL DEFAULT 0,
  `reward_value` INT NOT NULL DEFAULT 0,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_biz_no` (`biz_no`),
  -- the account's ledger pages, newest first
  KEY `idx_coin_ledger_account_created` (`account_id`, `created_at`, `id`),
  -- the ranking window: credits per account between two times, read from the index alone
  KEY `idx_coin_ledger_created` (`created_at`, `account_id`, `amount`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `signin_record` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `account_id` BIGINT NOT NULL,
  `signin_date` DATE NOT NULL,
  `coins` INT NOT NULL DEFAULT 0,
  `reward_value` INT NOT NULL DEFAULT 0,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_signin_account_date` (`account_id`, `signin_date`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `task_definition` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `task_key` VARCHAR(64) COLLATE utf8mb4_bin NOT NULL,
  `title` VARCHAR(255) NOT NULL,
  `subtitle` VARCHAR(512) NULL DEFAULT NULL,
  `type` VARCHAR(32) NOT NULL,
  `reward_coins` INT NOT NULL DEFAULT 0,
  `target` INT NOT NULL DEFAULT 1,
  `action_label` VARCHAR(128) NOT NULL DEFAULT '去完成',
  `icon_code` VARCHAR(128) NULL DEFAULT NULL,
  `sort_no` INT NOT NULL DEFAULT 100,
  `repeat_type` VARCHAR(16) NOT NULL DEFAULT 'daily',
  `status` INT NOT NULL DEFAULT 1,
  `effective_from` DATETIME NULL DEFAULT NULL,
  `effective_to` DATETIME NULL DEFAULT NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_task_key` (`task_key`),
  KEY `idx_task_definition_status_sort` (`status`, `sort_no`, `id`),
  KEY `idx_task_definition_type` (`type`, `status`, `sort_no`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One row per account, task and period ("ALL", YYYYMMDD or a week key).
CREATE TABLE IF NOT EXISTS `task_progress` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `account_id` BIGINT NOT NULL,
  `task_id` BIGINT NOT NULL,
  `task_key` VARCHAR(64) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `period` VARCHAR(16) COLLATE utf8mb4_bin NOT NULL,
  `progress` INT NOT NULL DEFAULT 0,
  `target` INT NOT NULL DEFAULT 1,
  `reward_coins` INT NOT NULL DEFAULT 0,
  `status` INT NOT NULL DEFAULT 0,
  `claimed_at` DATETIME NULL DEFAULT NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_task_progress` (`account_id`, `task_id`, `period`),
  KEY `idx_task_progress_task` (`task_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `exchange_item` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `category` VARCHAR(32) NOT NULL DEFAULT '',
  `name` VARCHAR(255) NOT NULL,
  `sub_title` VARCHAR(512) NULL DEFAULT NULL,
  `coin_price` BIGINT NOT NULL DEFAULT 0,
  `cash_price_fen` INT NOT NULL DEFAULT 0,
  `stock` INT NOT NULL DEFAULT 0,
  `issue_mode` VARCHAR(32) NOT NULL DEFAULT '',
  `main_image` VARCHAR(1024) NULL DEFAULT NULL,
  `description` TEXT NULL,
  `status` VARCHAR(16) NOT NULL DEFAULT 'on',
  `sort_no` INT NOT NULL DEFAULT 100,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_exchange_item_status_sort` (`status`, `sort_no`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `exchange_order` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `order_no` VARCHAR(32) COLLATE utf8mb4_bin NOT NULL,
  `account_id` BIGINT NOT NULL,
  `item_id` BIGINT NOT NULL,
  `category` VARCHAR(32) NOT NULL DEFAULT '',
  `item_name` VARCHAR(255) NOT NULL DEFAULT '',
  `cost_coins` BIGINT NOT NULL DEFAULT 0,
  `cash_fen` INT NOT NULL DEFAULT 0,
  `status` VARCHAR(32) NOT NULL DEFAULT 'pending_review',
  `fulfill_ref` VARCHAR(255) NULL DEFAULT NULL,
  `reject_reason` VARCHAR(255) NULL DEFAULT NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `reviewed_at` DATETIME NULL DEFAULT NULL,
  `fulfilled_at` DATETIME NULL DEFAULT NULL,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_exchange_order_account` (`account_id`, `created_at`, `id`),
  KEY `idx_exchange_order_no` (`order_no`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `withdraw_order` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `order_no` VARCHAR(40) COLLATE utf8mb4_bin NOT NULL,
  `account_id` BIGINT NOT NULL,
  `amount_fen` INT NOT NULL,
  `fee_fen` INT NOT NULL DEFAULT 0,
  `coins` INT NOT NULL DEFAULT 0,
  `channel` VARCHAR(16) NOT NULL DEFAULT 'wechat',
  `status` VARCHAR(16) NOT NULL DEFAULT 'INIT',
  `risk_level` VARCHAR(16) NOT NULL DEFAULT 'safe',
  `applied_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_withdraw_order_account` (`account_id`, `applied_at`),
  KEY `idx_withdraw_order_no` (`order_no`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Invitations, written outside this system: account_id was invited by upline_account_id.
CREATE TABLE IF NOT EXISTS `relation` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `account_id` BIGINT NOT NULL,
  `upline_account_id` BIGINT NOT NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_relation_account` (`account_id`),
  KEY `idx_relation_upline` (`upline_account_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- A NULL or empty province means a nationwide group.
CREATE TABLE IF NOT EXISTS `redpacket_group` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(128) NOT NULL,
  `province` VARCHAR(64) NULL DEFAULT NULL,
  `status` INT NOT NULL DEFAULT 1,
  `sort_no` INT NOT NULL DEFAULT 100,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_redpacket_group_status` (`status`, `province`, `sort_no`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `redpacket_join` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `group_id` BIGINT NOT NULL,
  `account_id` BIGINT NOT NULL,
  `joined` INT NOT NULL DEFAULT 1,
  `total_coins` BIGINT NOT NULL DEFAULT 0,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_redpacket_join` (`group_id`, `account_id`),
  KEY `idx_redpacket_join_group` (`group_id`, `joined`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Audit of ad-value verifications; no key of it is relied on.
CREATE TABLE IF NOT EXISTS `advalue_verify_log` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `account_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `event_id` VARCHAR(36) NOT NULL DEFAULT '',
  `request_id` VARCHAR(64) NOT NULL DEFAULT '',
  `ad_source_id` VARCHAR(64) NOT NULL DEFAULT '',
  `ad_slot` VARCHAR(64) NOT NULL DEFAULT '',
  `platform` VARCHAR(32) NOT NULL DEFAULT '',
  `app_code` VARCHAR(32) NOT NULL DEFAULT '',
  `secret_id` VARCHAR(64) NOT NULL DEFAULT '',
  `source` VARCHAR(16) NOT NULL DEFAULT '',
  `key_kind` VARCHAR(16) NOT NULL DEFAULT '',
  `verify_code` SMALLINT UNSIGNED NOT NULL DEFAULT 0,
  `category` VARCHAR(16) NOT NULL DEFAULT '',
  `is_tampered` TINYINT NOT NULL DEFAULT 0,
  `is_degraded` TINYINT NOT NULL DEFAULT 0,
  `reason` VARCHAR(255) NOT NULL DEFAULT '',
  `value_micros` BIGINT NOT NULL DEFAULT 0,
  `ecpm_usd` DOUBLE NOT NULL DEFAULT 0,
  `ecpm_cny` DOUBLE NOT NULL DEFAULT 0,
  `used_rate` DOUBLE NOT NULL DEFAULT 0,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_advalue_verify_log_account` (`account_id`, `created_at`),
  KEY `idx_advalue_verify_log_created` (`created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
