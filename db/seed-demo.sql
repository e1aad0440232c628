-- Demo data for `make run`. Idempotent: fixed ids and keys with INSERT IGNORE, so loading it
-- again changes nothing and never overwrites edits made through the admin console.

-- The names and titles are UTF-8 whatever the loading client's locale says.
SET NAMES utf8mb4;

-- Task centre: one task of each type, the legacy names "ad" and "browse" included.
INSERT IGNORE INTO `task_definition`
  (`id`, `task_key`, `title`, `subtitle`, `type`, `reward_coins`, `target`, `action_label`, `icon_code`,
   `sort_no`, `repeat_type`, `status`, `effective_from`, `effective_to`)
VALUES
  (1, 'daily_signin', '每日签到', '每天签到领 100 金币', 'signin', 100, 1, '去签到', 'calendar_month', 10, 'daily', 1, NULL, NULL),
  (2, 'watch_video', '看视频赚金币', '每看完一个视频都有奖励', 'watch_video', 0, 5, '去观看', 'play_circle_outline', 20, 'daily', 1, NULL, NULL),
  (3, 'invite_friend', '邀请好友', '好友注册后双方得奖励', 'invite', 500, 1, '去邀请', 'group_add', 30, 'once', 1, NULL, NULL),
  (4, 'first_withdraw', '首次提现', '完成一次提现', 'withdraw', 200, 1, '去提现', 'redeem', 40, 'once', 1, NULL, NULL),
  (5, 'bind_phone', '绑定手机号', NULL, 'bind_phone', 300, 1, '去绑定', NULL, 50, 'once', 1, NULL, NULL),
  (6, 'daily_walk', '每日散步', '走一走，领金币', 'custom', 50, 1, '去完成', 'visibility', 60, 'daily', 1, NULL, NULL),
  (7, 'legacy_ad', '看广告（旧版）', NULL, 'ad', 0, 3, '去观看', 'play_circle_outline', 70, 'daily', 1, NULL, NULL),
  (8, 'browse_shop', '逛逛商城', '浏览兑换商城 10 秒', 'browse', 20, 1, '去逛逛', 'star', 80, 'daily', 1, NULL, NULL);

INSERT IGNORE INTO `exchange_item`
  (`id`, `category`, `name`, `sub_title`, `coin_price`, `cash_price_fen`, `stock`, `issue_mode`,
   `main_image`, `description`, `status`, `sort_no`)
VALUES
  (1, 'phone_bill', '话费充值 5 元', '全国三网通用', 50000, 500, 100, 'manual', NULL, '兑换后 24 小时内到账', 'on', 10),
  (2, 'coupon', '视频会员周卡', NULL, 30000, 300, 50, 'code', NULL, NULL, 'on', 20),
  (3, 'goods', '定制帆布袋', '包邮', 120000, 1990, 0, 'shipping', NULL, '库存补充中', 'sold_out', 30),
  (4, 'phone_bill', '话费充值 1 元', '新人专享', 1000, 100, 1000, 'manual', NULL, NULL, 'on', 5);

-- Red-packet groups: nationwide ones (NULL or empty province) and a few provincial ones.
INSERT IGNORE INTO `redpacket_group` (`id`, `name`, `province`, `status`, `sort_no`)
VALUES
  (1, '全国红包群', NULL, 1, 10),
  (2, '新人福利群', '', 1, 20),
  (3, '广东红包群', '广东', 1, 10),
  (4, '浙江红包群', '浙江', 1, 10),
  (5, '北京红包群', '北京', 1, 10),
  (6, '已停用的群', NULL, 0, 99);

-- A demo account with a WeChat identity, real-name check done and some withdrawable cash.
INSERT IGNORE INTO `account` (`id`, `status`, `risk_level`, `phone_hash`, `realname_status`, `reg_at`)
VALUES (1001, 1, 0, NULL, 1, NOW());
INSERT IGNORE INTO `identity`
  (`id`, `account_id`, `provider`, `unionid`, `openid`, `nickname`, `avatar`, `role`, `status`, `linked_at`)
VALUES (1001, 1001, 'wechat', 'demo-unionid-1001', 'demo-openid-1001', '演示用户', '', 1, 1, NOW());
INSERT IGNORE INTO `wallet_account` (`account_id`, `balance`, `total_earned`, `withdrawable_fen`, `level`)
VALUES (1001, 2000, 3000, 500, 2);
INSERT IGNORE INTO `redpacket_join` (`group_id`, `account_id`, `joined`, `total_coins`)
VALUES (1, 1001, 1, 88);

-- The demo account's history: coins earned, one shop order and one withdrawal request, each with
-- its ledger row (a withdrawal records its cash as coins and leaves the coin balance as it is).
INSERT IGNORE INTO `coin_ledger` (`account_id`, `biz_no`, `type`, `amount`, `balance`, `reward_value`, `created_at`)
VALUES
  (1001, 'demo:task:1001', 'task', 2950, 2950, 2950, NOW() - INTERVAL 3 DAY),
  (1001, 'demo:commission:1001', 'commission', 50, 3000, 0, NOW() - INTERVAL 3 DAY),
  (1001, 'exchange:EX20250101120000001001', 'exchange', -1000, 2000, 1000, NOW() - INTERVAL 2 DAY),
  (1001, 'withdraw:WD202501011300001001', 'withdraw', -1000, 2000, 0, NOW() - INTERVAL 1 DAY);
INSERT IGNORE INTO `exchange_order`
  (`id`, `order_no`, `account_id`, `item_id`, `category`, `item_name`, `cost_coins`, `cash_fen`, `status`, `created_at`)
VALUES (1, 'EX20250101120000001001', 1001, 4, 'phone_bill', '话费充值 1 元', 1000, 100, 'pending_review',
        NOW() - INTERVAL 2 DAY);
INSERT IGNORE INTO `withdraw_order`
  (`id`, `order_no`, `account_id`, `amount_fen`, `fee_fen`, `coins`, `channel`, `status`, `risk_level`, `applied_at`)
VALUES (1, 'WD202501011300001001', 1001, 100, 0, 1000, 'wechat', 'INIT', 'safe', NOW() - INTERVAL 1 DAY);

-- Friends the demo account invited.
INSERT IGNORE INTO `relation` (`id`, `account_id`, `upline_account_id`) VALUES (1, 1002, 1001), (2, 1003, 1001);

-- Other earners for the ranking. Their credits are moved to the current day on every load, so
-- "today" always has a ranking to show; the earlier ones fill "week" and "year".
INSERT IGNORE INTO `identity`
  (`id`, `account_id`, `provider`, `unionid`, `openid`, `nickname`, `avatar`, `role`, `status`, `linked_at`)
VALUES
  (1002, 1002, 'wechat', 'demo-unionid-1002', 'demo-openid-1002', '阿青', '', 1, 1, NOW()),
  (1003, 1003, 'wechat', 'demo-unionid-1003', 'demo-openid-1003', '小林', '', 1, 1, NOW());
INSERT INTO `coin_ledger` (`account_id`, `biz_no`, `type`, `amount`, `balance`, `reward_value`, `created_at`)
VALUES
  (1002, 'demo:rank:1002:today', 'task', 800, 800, 800, NOW()),
  (1003, 'demo:rank:1003:today', 'task', 300, 300, 300, NOW()),
  (1004, 'demo:rank:1004:today', 'task', 150, 150, 150, NOW()),
  (1002, 'demo:rank:1002:week', 'task', 1200, 2000, 1200, NOW() - INTERVAL 7 DAY),
  (1003, 'demo:rank:1003:week', 'task', 2500, 2800, 2500, NOW() - INTERVAL 7 DAY)
ON DUPLICATE KEY UPDATE `created_at` = VALUES(`created_at`);
INSERT IGNORE INTO `wallet_account` (`account_id`, `balance`, `total_earned`)
VALUES (1002, 2000, 2000), (1003, 2800, 2800), (1004, 150, 150);
