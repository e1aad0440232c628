// The admin console and the H5 task page in headless Debian Chromium, against the real server
// binary on a fresh database loaded with the schema and the demo data.
//
// Environment (set by ctest and tests/browser/run.sh): HT_SOURCE_DIR, HT_BINARY, HT_DEMO_TOKEN,
// HT_BROWSER_OUT (screenshots), HT_TEST_MYSQL_HOST/PORT/USER/PASS, HT_TEST_REDIS_ADDR.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const env = process.env;
const out = env.HT_BROWSER_OUT;
const jwtSecret = 'browser-test-secret-0123456789abcdef';
const wechatSecret = 'browser-secret-0042';
const dbName = `ht_t_browser_${process.pid}`;
let server = null;
let serverLog = '';
let base = '';
let browser = null;
let configDir = '';

function sql(text, database) {
  const args = ['--no-defaults', '-h', env.HT_TEST_MYSQL_HOST, '-P', env.HT_TEST_MYSQL_PORT,
    '-u', env.HT_TEST_MYSQL_USER || 'root', '--default-character-set=utf8mb4'];
  if (database) args.push(database);
  // The password travels in the environment, never on a command line.
  execFileSync('mariadb', args, { input: text, env: { ...env, MYSQL_PWD: env.HT_TEST_MYSQL_PASS || '' } });
}

// A port below the kernel's range for outgoing connections (as the C++ suites take theirs), so the
// client sockets of suites running beside this one cannot hold it when the server binds it.
function freePort() {
  return Number(execFileSync(path.join(env.HT_SOURCE_DIR, 'scripts/freeport.sh')).toString().trim());
}

async function waitHealthy() {
  for (let i = 0; i < 400; i++) {
    if (server.exitCode !== null) throw new Error('server exited:\n' + serverLog);
    try {
      const r = await fetch(base + '/healthz');
      if (r.status === 200) return;
    } catch (e) { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('server did not become healthy:\n' + serverLog);
}

// Under `make test` the server's log and every secret used here go to the run directory, whose
// logs are scanned for those secrets after the run (scripts/scan_secrets.sh).
function recordSecret(value) {
  if (env.HT_TEST_RUN_DIR) fs.appendFileSync(path.join(env.HT_TEST_RUN_DIR, 'secrets.txt'), value + '\n');
}

function token(account) {
  const t = execFileSync(env.HT_DEMO_TOKEN, [jwtSecret, String(account)]).toString().trim();
  recordSecret(t);
  return t;
}

// A page whose every request to anything but this machine is refused, with a stand-in for the
// app's bridge that records what the page posts. The H5 page gets a phone's screen, the console a
// desktop's.
async function newPage({ bridge = true, desktop = false } = {}) {
  const viewport = desktop ? { width: 1280, height: 800 } : { width: 390, height: 844 };
  const context = await browser.newContext({ viewport, serviceWorkers: 'block' });
  await context.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    if (host === '127.0.0.1' || host === 'localhost' || host === '[::1]') return route.continue();
    return route.abort('blockedbyclient');
  });
  if (bridge) {
    await context.addInitScript(() => {
      window.__sent = [];
      window.HollowtideApp = { postMessage: (text) => window.__sent.push(JSON.parse(text)) };
    });
  }
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  return page;
}

// Closes the page's context; a script error on the page fails the test.
async function done(...pages) {
  for (const page of pages) {
    await page.context().close();
    assert.deepEqual(page.errors, []);
  }
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(out, name + '.png'), fullPage: true });
}

const card = (page, title) => page.locator('.task', { has: page.locator('.title', { hasText: title }) });

before(async () => {
  assert.ok(out, 'HT_BROWSER_OUT must name the output directory');
  fs.mkdirSync(out, { recursive: true });
  sql(`DROP DATABASE IF EXISTS \`${dbName}\`; CREATE DATABASE \`${dbName}\` CHARACTER SET utf8mb4`);
  const root = env.HT_SOURCE_DIR;
  sql(fs.readFileSync(path.join(root, 'db/schema.sql'), 'utf8'), dbName);
  sql(fs.readFileSync(path.join(root, 'db/seed-demo.sql'), 'utf8'), dbName);

  const port = freePort();
  base = `http://127.0.0.1:${port}`;
  configDir = fs.mkdtempSync('/tmp/ht-browser-');
  server = spawn(env.HT_BINARY, [], {
    env: {
      PATH: env.PATH, TZ: env.TZ || '', ASAN_OPTIONS: env.ASAN_OPTIONS || '', UBSAN_OPTIONS: env.UBSAN_OPTIONS || '',
      APP_ENV: 'dev', PORT: String(port), CONFIG_FILE: path.join(configDir, 'dev.json'),
      DB_HOST: env.HT_TEST_MYSQL_HOST, DB_PORT: env.HT_TEST_MYSQL_PORT, DB_NAME: dbName,
      DB_USER: env.HT_TEST_MYSQL_USER || 'root', DB_PASS: env.HT_TEST_MYSQL_PASS || '',
      REDIS_ADDR: env.HT_TEST_REDIS_ADDR, JWT_SECRET: jwtSecret,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  server.stderr.on('data', (d) => { serverLog += d.toString(); });
  await waitHealthy();

  // Launch failures fail the suite: there is no skipping when Chromium cannot start.
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-default-apps',
      '--disable-domain-reliability',
      '--no-first-run',
      '--no-pings',
      // Anything the browser itself would look up outside this machine resolves to nothing.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost',
    ],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server && server.exitCode === null) {
    const stopped = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    await stopped;
  }
  try { sql(`DROP DATABASE IF EXISTS \`${dbName}\``); } catch (e) { /* the database server is gone */ }
  // The settings file the console saved holds the WeChat secret the test typed.
  if (configDir) fs.rmSync(configDir, { recursive: true, force: true });
  if (env.HT_TEST_RUN_DIR) {
    fs.mkdirSync(path.join(env.HT_TEST_RUN_DIR, 'logs'), { recursive: true });
    fs.writeFileSync(path.join(env.HT_TEST_RUN_DIR, 'logs', `browser-server-${process.pid}.log`), serverLog);
    [jwtSecret, wechatSecret].forEach(recordSecret);
  }
});

test('admin console shows and saves the WeChat settings', async () => {
  const page = await newPage({ bridge: false, desktop: true });
  await page.goto(base + '/admin');
  await assert.doesNotReject(page.waitForFunction(() => document.getElementById('app_id').value === 'wx_dev_sandbox'));
  await page.fill('#app_id', 'wx_browser_app');
  await page.fill('#app_secret', wechatSecret);
  await page.click('#save');
  await page.locator('.msg.ok', { hasText: '微信配置已保存并生效' }).waitFor();
  await page.waitForFunction(() => document.getElementById('app_secret').placeholder === '当前: br****42（留空不修改）');
  assert.equal(await page.inputValue('#app_secret'), '');
  await shot(page, 'admin-wechat');
  await done(page);
});

test('admin creates a task through the dialog and withdraws it', async () => {
  const page = await newPage({ bridge: false, desktop: true });
  await page.goto(base + '/admin/tasks');
  await page.locator('#rows tr[data-id]').first().waitFor();
  await page.click('#new');
  assert.equal(await page.textContent('#dlg-title'), '新建任务');
  await page.fill('#f-key', 'browser_walk');
  await page.fill('#f-title', '  浏览器散步  ');
  await page.fill('#f-subtitle', '<b>不是粗体</b>');
  await page.fill('#f-reward', '30');
  await page.fill('#f-sort', '65');
  await page.selectOption('#f-icon', 'star');
  await page.click('#save');
  await page.locator('#banner', { hasText: '任务已创建并上架' }).waitFor();
  const row = page.locator('#rows tr', { hasText: 'browser_walk' });
  await row.waitFor();
  assert.match(await row.textContent(), /浏览器散步/);
  // Server texts are shown as text, never as markup.
  assert.equal(await row.locator('.sub').textContent(), '<b>不是粗体</b>');
  assert.match(await row.textContent(), /上架中/);
  assert.match(await row.textContent(), /自定义/);
  await shot(page, 'admin-tasks-created');

  await row.locator('button', { hasText: '下架' }).click();
  await page.locator('#banner', { hasText: '已下架' }).waitFor();
  await page.locator('#rows tr', { hasText: 'browser_walk' }).filter({ hasText: '已下架' }).waitFor();
  await page.locator('#rows tr', { hasText: 'browser_walk' }).locator('button', { hasText: '上架' }).waitFor();

  // A duplicate key is refused with the server's text.
  await page.click('#new');
  await page.fill('#f-key', 'browser_walk');
  await page.fill('#f-title', 'again');
  await page.click('#save');
  await page.locator('#banner', { hasText: '保存失败：任务标识已存在：browser_walk' }).waitFor();
  await shot(page, 'admin-tasks');
  await done(page);
});

test('H5 page: balance, tasks, sign-in, complete-and-claim, repeat sign-in', async () => {
  const tok = token(1001);
  const page = await newPage();
  // The token in the page's address never travels on in a Referer, where proxies log it.
  const referers = [];
  page.on('request', (req) => referers.push(req.headers()['referer'] || ''));
  // A second page opened before the sign-in still offers it, as a stale web view would.
  const stale = await newPage();
  await page.goto(base + '/h5/tasks?token=' + encodeURIComponent(tok));
  await stale.goto(base + '/h5/tasks?token=' + encodeURIComponent(tok));
  await page.locator('#balance', { hasText: '2000' }).waitFor();
  await card(page, '每日签到').waitFor();
  assert.equal(await page.locator('.task').count(), 8);
  assert.equal(await page.textContent('#today'), new Date().toLocaleDateString('sv-SE'));
  assert.equal(await card(page, '看视频赚金币').locator('.reward').textContent(), '广告收益分成');
  assert.equal(await card(page, '看视频赚金币').locator('.progress').textContent(), '进度 0 / 5');
  assert.equal(await card(page, '每日散步').locator('.reward').textContent(), '+50 金币');
  await shot(page, 'h5-tasks');

  await card(page, '每日签到').locator('button', { hasText: '立即签到' }).click();
  await page.locator('#toast', { hasText: '签到成功 +100 金币' }).waitFor();
  await page.locator('#balance', { hasText: '2100' }).waitFor();
  await card(page, '每日签到').locator('button', { hasText: '已签到' }).waitFor();
  assert.ok(await card(page, '每日签到').locator('button').isDisabled());
  assert.deepEqual(await page.evaluate(() => window.__sent), [{ type: 'walletChanged' }]);

  await card(page, '每日散步').locator('button', { hasText: '去完成' }).click();
  await page.locator('#toast', { hasText: '完成任务 +50 金币' }).waitFor();
  await page.locator('#balance', { hasText: '2150' }).waitFor();
  await card(page, '每日散步').locator('button', { hasText: '已领取' }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__sent), [{ type: 'walletChanged' }, { type: 'walletChanged' }]);

  // Video and invite tasks go to the app.
  await card(page, '看视频赚金币').locator('button').click();
  await card(page, '邀请好友').locator('button').click();
  const sent = await page.evaluate(() => window.__sent.slice(2));
  assert.deepEqual(sent, [{ type: 'video', task_id: 2 }, { type: 'invite', task_id: 3 }]);
  await shot(page, 'h5-after-claims');

  await card(stale, '每日签到').locator('button', { hasText: '立即签到' }).click();
  await stale.locator('#toast', { hasText: '今天已签到过啦' }).waitFor();
  await stale.locator('#balance', { hasText: '2150' }).waitFor();
  await card(stale, '每日签到').locator('button', { hasText: '已签到' }).waitFor();
  await shot(stale, 'h5-repeat-signin');
  assert.ok(referers.length > 5);
  assert.deepEqual(referers.filter((r) => r.includes(tok)), []);
  await done(page, stale);
});

test('H5 page without the app falls back to notices', async () => {
  const page = await newPage({ bridge: false });
  const apiCalls = [];
  page.on('request', (req) => { if (new URL(req.url()).pathname.startsWith('/v1/')) apiCalls.push(req.url()); });
  await page.goto(base + '/h5/tasks');
  await page.locator('#list', { hasText: '等待登录态注入…' }).waitFor();
  assert.equal(await page.textContent('#balance'), '--');
  // Without a token the page only waits: nothing is asked of the API.
  assert.deepEqual(apiCalls, []);
  // The app hands the token over later.
  await page.evaluate((t) => window.__appSetAuth(t), token(1099));
  await card(page, '看视频赚金币').waitFor();
  await page.locator('#balance', { hasText: /^0$/ }).waitFor();
  await card(page, '看视频赚金币').locator('button').click();
  await page.locator('#toast', { hasText: '请在 App 内观看视频完成任务' }).waitFor();
  await card(page, '首次提现').locator('button').click();
  await page.locator('#toast', { hasText: '请通过任务指定的入口完成' }).waitFor();
  await page.click('#refresh');
  await page.locator('#toast', { hasText: '已刷新' }).waitFor();
  await done(page);
});

test('H5 page with a token the API refuses says the session expired', async () => {
  const page = await newPage();
  await page.goto(base + '/h5/tasks?token=not-a-token');
  await page.locator('#list', { hasText: '登录已过期，请重新打开页面' }).waitFor();
  assert.match(await page.textContent('#list'), /请点右上角「刷新」重试/);
  assert.equal(await page.textContent('#balance'), '--');
  await shot(page, 'h5-expired');
  await done(page);
});

test('a task edited in the console shows on the H5 page after a reload', async () => {
  const admin = await newPage({ bridge: false, desktop: true });
  await admin.goto(base + '/admin/tasks');
  const row = admin.locator('#rows tr', { hasText: 'browse_shop' });
  await row.locator('button', { hasText: '编辑' }).click();
  assert.equal(await admin.textContent('#dlg-title'), '编辑任务 #8');
  await admin.fill('#f-title', '逛商城 <i>新版</i>');
  await admin.fill('#f-reward', '25');
  await admin.click('#save');
  await admin.locator('#banner', { hasText: '任务已更新，用户端下次刷新即生效' }).waitFor();

  const h5 = await newPage();
  await h5.goto(base + '/h5/tasks?token=' + encodeURIComponent(token(1001)));
  const edited = card(h5, '逛商城 <i>新版</i>');
  await edited.waitFor();
  // Texts from the server are shown as text, never as markup.
  assert.equal(await edited.locator('.title').textContent(), '逛商城 <i>新版</i>');
  assert.equal(await edited.locator('.reward').textContent(), '+25 金币');
  assert.equal(await edited.locator('button').textContent(), '去逛逛');
  await done(admin, h5);
});

test('console keeps a repeat it does not list and shows unknown codes as they are', async () => {
  sql(`INSERT INTO task_definition (task_key, title, type, repeat_type, sort_no, status) VALUES
       ('legacy_weekly', '旧的每周任务', 'custom', 'weekly', 91, 0),
       ('odd_type', '奇怪类型', 'constructor', 'daily', 92, 0)`, dbName);
  const page = await newPage({ bridge: false, desktop: true });
  await page.goto(base + '/admin/tasks');
  // A code that is a property of every object is still just a code.
  const odd = page.locator('#rows tr', { hasText: 'odd_type' });
  await odd.waitFor();
  assert.equal(await odd.locator('td').nth(3).textContent(), 'constructor');

  // Saving unchanged must not turn the weekly task into a daily one: the server refuses it.
  await page.locator('#rows tr', { hasText: 'legacy_weekly' }).locator('button', { hasText: '编辑' }).click();
  assert.equal(await page.inputValue('#f-repeat'), 'weekly');
  await page.click('#save');
  await page.locator('#banner', { hasText: '保存失败：重复周期只能是 daily / once' }).waitFor();
  await done(page);
});

test('H5 page: unknown icon codes get the default icon; a failed custom task offers 去完成 again', async () => {
  sql(`INSERT INTO task_definition (task_key, title, type, action_label, icon_code, sort_no, status) VALUES
       ('odd_icon', '奇怪图标', 'custom', '去打卡', 'constructor', 93, 1)`, dbName);
  const page = await newPage();
  await page.goto(base + '/h5/tasks?token=' + encodeURIComponent(token(1002)));
  const odd = card(page, '奇怪图标');
  await odd.waitFor();
  assert.equal(await odd.locator('.icon').textContent(), '📋');
  assert.equal(await odd.locator('button').textContent(), '去打卡');
  // Withdrawn after the page loaded: completing it fails.
  sql(`UPDATE task_definition SET status = 0 WHERE task_key = 'odd_icon'`, dbName);
  await odd.locator('button').click();
  await page.locator('#toast.show').waitFor();
  await odd.locator('button:not([disabled])', { hasText: /^去完成$/ }).waitFor();
  await done(page);
});

test('H5 page: a claim refused after the completion shows why and offers the task again', async () => {
  sql(`INSERT INTO task_definition (id, task_key, title, type, reward_coins, sort_no, status) VALUES
       (9401, 'paid_elsewhere', '已付过的任务', 'custom', 30, 94, 1)`, dbName);
  // Today's payment for this task and account is already in the ledger, so the claim is refused.
  // The server's day may be another zone's: the rows cover the days on either side too.
  const day = (offset) => new Date(Date.now() + offset * 86400e3).toLocaleDateString('sv-SE').replaceAll('-', '');
  sql(`INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance) VALUES
       ${[-1, 0, 1].map((d) => `(1003, 'task:9401:1003:${day(d)}', 'task', 30, 30)`).join(', ')}`, dbName);
  const page = await newPage();
  await page.goto(base + '/h5/tasks?token=' + encodeURIComponent(token(1003)));
  const paid = card(page, '已付过的任务');
  await paid.locator('button', { hasText: /^去完成$/ }).click();
  await page.locator('#toast', { hasText: '任务不可领取' }).waitFor();
  await paid.locator('button:not([disabled])', { hasText: /^去完成$/ }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__sent), []);
  // Completed but unclaimed: after a reload the task offers its claim.
  await page.click('#refresh');
  await paid.locator('button', { hasText: /^领取$/ }).waitFor();
  await done(page);
});

test("another site's page cannot use the console", async () => {
  // localhost and 127.0.0.1 are different sites; a text/plain body needs no preflight.
  const page = await newPage({ bridge: false, desktop: true });
  await page.goto(base.replace('127.0.0.1', 'localhost') + '/h5/tasks');
  const body = JSON.stringify({ task_key: 'csrf_mint', title: 'free', type: 'custom', reward_coins: 2000000000 });
  await page.evaluate(async ({ url, body }) => {
    await fetch(url + '/admin/api/tasks/create', { method: 'POST', mode: 'no-cors', body });
    await fetch(url + '/admin/api/wechat', { method: 'POST', mode: 'no-cors', body: '{"app_id":"wx_csrf"}' });
  }, { url: base, body });
  const list = await (await fetch(base + '/admin/api/tasks')).text();
  assert.ok(!list.includes('csrf_mint'));
  const wechat = await (await fetch(base + '/admin/api/wechat')).text();
  assert.ok(!wechat.includes('wx_csrf'));
  await done(page);
});
