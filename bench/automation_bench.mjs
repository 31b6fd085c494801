// The node side of automation_bench: the same page and steps through playwright-core's own client, connected to
// the same browser. Prints the median bare command round trip, aria snapshot and click times in milliseconds on one
// line.
// Usage: node bench/automation_bench.mjs <websocket debugger address> <page address> <rounds>
import { createRequire } from 'node:module';

const require = createRequire(new URL('../package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [ws, address, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText);
const median = (v) => v.sort((a, b) => a - b)[Math.floor(v.length / 2)];

const browser = await chromium.connectOverCDP(ws);
const context = browser.contexts()[0] ?? (await browser.newContext());
const page = await context.newPage();
await page.goto(address);
const box = await page.locator('#go').boundingBox();
const x = box.x + box.width / 2;
const y = box.y + box.height / 2;
const cdp = await context.newCDPSession(page);
const roundTrip = [];
const snapshot = [];
const click = [];
for (let i = 0; i < rounds + 3; ++i) {
  let start = performance.now();
  await cdp.send('Runtime.evaluate', { expression: '1' });
  const r = performance.now() - start;
  start = performance.now();
  await page.locator('body').ariaSnapshot({ mode: 'ai' });
  const s = performance.now() - start;
  start = performance.now();
  await page.mouse.click(x, y);
  const c = performance.now() - start;
  if (i >= 3) {
    roundTrip.push(r);
    snapshot.push(s);
    click.push(c);
  }
}
await cdp.detach();
await page.close();
console.log(`${median(roundTrip)} ${median(snapshot)} ${median(click)}`);
process.exit(0);
