// The compare page in headless Chromium (Debian's), served from 127.0.0.1:
// the quality preset by default, a shared photo chosen with fast on, its
// download compared with the native tool's bytes, the divider moved by
// pointer and keys, zoom, a broken PNG shown as an error with the page
// working after it, a dropped picture, the preset's and a quality target's
// downloads compared with the package's, and nothing fetched from anywhere
// else.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { chromium } from "playwright-core";
import { convert } from "colornet";

import { nativeConvert, SHARED } from "./native.mjs";

const OUT = process.env.COLORNET_WEB_OUT;
const PAGE = path.join(OUT, "page");
const PHOTOS = path.join(SHARED, "corpus", "photos");
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

let server;
let origin;
let browser;
let page;
const requests = [];
const pageErrors = [];

async function setRange(id, value) {
  await page.$eval(`#${id}`, (input, v) => {
    input.value = String(v);
    input.dispatchEvent(new Event("input", { bubbles: true }));
    input.dispatchEvent(new Event("change", { bubbles: true }));
  }, value);
}

// Waits for the status to match and gives the text that matched. Each
// pattern names its picture, so that a status left from an earlier one
// never counts.
async function waitForStatus(pattern) {
  const matched = await page.waitForFunction(
    (source) => {
      const text = document.getElementById("status").textContent;
      return new RegExp(source).test(text) && text;
    },
    pattern.source,
    { timeout: 60000 },
  );
  return matched.jsonValue();
}

async function downloaded() {
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#download")]);
  return { name: download.suggestedFilename(), bytes: await readFile(await download.path()) };
}

describe("compare page", () => {
  before(async () => {
    server = createServer((request, response) => {
      const name = decodeURIComponent(new URL(request.url, "http://x").pathname);
      const file = path.join(PAGE, name === "/" ? "index.html" : name);
      if (!file.startsWith(PAGE)) return void response.writeHead(403).end();
      try {
        const body = readFileSync(file);
        response.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" }).end(body);
      } catch {
        response.writeHead(404).end();
      }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    origin = `http://127.0.0.1:${server.address().port}`;
    browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
    const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 900 } });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: `${origin}` });
    page = await context.newPage();
    page.on("request", (request) => requests.push(request.url()));
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    page.on("console", (message) => {
      if (message.type() === "error") pageErrors.push(message.text());
    });
    await page.goto(`${origin}/`);
    // The worker has loaded the module when the optional controls are settled.
    await page.waitForFunction(() => document.getElementById("copy").disabled === false);
  });

  after(async () => {
    await browser?.close();
    server?.close();
  });

  it("starts at the quality preset: fast off, the preset's sampling and refinement, no quality target", async () => {
    assert.equal(await page.isChecked("#fast"), false);
    assert.equal(await page.textContent("#sample-value"), "10");
    assert.equal(await page.textContent("#refine-value"), "8");
    assert.equal(await page.textContent("#dither-value"), "60");
    assert.equal(await page.textContent("#quality-value"), "off");
    assert.equal(await page.textContent("#command"), "colornet-batch -c 256 picture.png");
  });

  it("with fast on, converts a chosen photo to the native tool's bytes, with progress, sizes, palette and command line", async () => {
    await page.check("#fast");
    assert.equal(await page.textContent("#sample-value"), "15");
    assert.equal(await page.textContent("#refine-value"), "0");
    assert.equal(await page.textContent("#command"), "colornet-batch -c 256 --fast picture.png");
    await setRange("colors", 64);
    await setRange("sample", 1);
    await page.evaluate(() => {
      window.seenStatus = [];
      new MutationObserver(() => window.seenStatus.push(document.getElementById("status").textContent))
        .observe(document.getElementById("status"), { childList: true, characterData: true, subtree: true });
    });
    await page.setInputFiles("#file", path.join(PHOTOS, "chelsea.png"));
    const status = await waitForStatus(/chelsea\.png: .*done$/);
    assert.match(status, /chelsea\.png: 64 colours .*\(fast, sampling 1\)/);
    const seen = await page.evaluate(() => window.seenStatus);
    assert.ok(seen.some((text) => /\d+%$/.test(text)), `progress shown: ${seen.join(" | ")}`);
    assert.equal(await page.isHidden("#progress"), true);

    const { name, bytes } = await downloaded();
    assert.equal(name, "chelsea-64c.png");
    assert.equal(await page.getAttribute("#download", "download"), "chelsea-64c.png");
    assert.match(await page.getAttribute("#download", "href"), /^blob:/);
    const native = nativeConvert(path.join(PHOTOS, "chelsea.png"), [64, 1]);
    assert.ok(bytes.equals(native.bytes), `download ${bytes.length} bytes, native ${native.bytes.length}`);

    assert.equal(await page.locator("#palette .swatch").count(), 64);
    const before = readFileSync(path.join(PHOTOS, "chelsea.png")).length;
    const saving = (100 * (1 - bytes.length / before)).toFixed(1);
    assert.match(await page.textContent("#sizes"), new RegExp(`${saving}% saved`));
    assert.equal(await page.textContent("#command"), "colornet-batch -c 64 --fast -s 1 chelsea.png");
    await page.screenshot({ path: path.join(OUT, "compare.png"), fullPage: true });
  });

  it("moves the divider by pointer and by keys", async () => {
    const box = await page.locator("#stage").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 4, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    const now = () => page.getAttribute("#divider", "aria-valuenow").then(Number);
    assert.equal(await now(), 25);
    assert.match(await page.$eval("#result-clip", (e) => e.style.clipPath), /inset\(0(px)? 0(px)? 0(px)? 25%\)/);
    await page.focus("#divider");
    for (let k = 0; k < 5; ++k) await page.keyboard.press("ArrowRight");
    assert.equal(await now(), 35);
    await page.keyboard.press("Shift+ArrowLeft");
    assert.equal(await now(), 25);
    await page.keyboard.press("End");
    assert.equal(await now(), 100);
    await page.keyboard.press("Home");
    assert.equal(await now(), 0);
    await page.keyboard.press("ArrowLeft");
    assert.equal(await now(), 0);
  });

  it("zooms to one screen pixel a picture pixel and back to fit, over a checkerboard", async () => {
    assert.match(await page.$eval("#stage", (e) => getComputedStyle(e).backgroundImage), /conic-gradient/);
    await page.click("#zoom-1");
    assert.deepEqual(await page.$eval("#stage", (e) => [e.offsetWidth, e.offsetHeight]), [451, 300]);
    await page.click("#zoom-fit");
    const [width, room] = await page.$eval("#stage", (e) => [e.offsetWidth, document.getElementById("viewport").clientWidth]);
    assert.ok(width > 451 && width <= room, `fit: ${width} of ${room}`);
  });

  it("names the error of a broken PNG and works again after it", async () => {
    const broken = readFileSync(path.join(PHOTOS, "chelsea.png")).subarray(0, 5000);
    await page.setInputFiles("#file", { name: "broken.png", mimeType: "image/png", buffer: broken });
    const status = await waitForStatus(/^Error in broken\.png/);
    assert.match(status, /\(png-error\): .*(IDAT|ends)/);
    assert.equal(await page.$eval("#status", (e) => e.classList.contains("error")), true);
    assert.equal(await page.isHidden("#download"), true, "no download of the earlier picture's result");
    assert.equal(await page.isHidden("#stage"), true);
    assert.equal(await page.locator("#palette .swatch").count(), 0);

    await page.setInputFiles("#file", { name: "notes.png", mimeType: "image/png", buffer: Buffer.from("not a picture") });
    assert.match(await waitForStatus(/^Error in notes\.png/), /\(png-error\): .*signature/);

    await setRange("colors", 16);
    await setRange("sample", 30);
    await page.setInputFiles("#file", path.join(PHOTOS, "rocket.png"));
    assert.match(await waitForStatus(/rocket\.png: .*done$/), /rocket\.png: 16 colours/);
    assert.equal(await page.$eval("#status", (e) => e.classList.contains("error")), false);
    const { name, bytes } = await downloaded();
    assert.equal(name, "rocket-16c.png");
    assert.ok(bytes.equals(nativeConvert(path.join(PHOTOS, "rocket.png"), [16, 30]).bytes));
  });

  it("converts again when an option changes", async () => {
    await setRange("colors", 5);
    assert.match(await waitForStatus(/rocket\.png: 5 colours .*done$/), /5 colours/);
    const { name, bytes } = await downloaded();
    assert.equal(name, "rocket-5c.png");
    assert.ok(bytes.equals(nativeConvert(path.join(PHOTOS, "rocket.png"), [5, 30]).bytes));
    assert.equal(await page.textContent("#command"), "colornet-batch -c 5 --fast -s 30 rocket.png");
  });

  it("copies the command line", async () => {
    await page.click("#copy");
    await page.waitForFunction(() => document.getElementById("copied").textContent === "copied");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "colornet-batch -c 5 --fast -s 30 rocket.png");
  });

  it("takes a picture dropped anywhere on the page", async () => {
    await setRange("colors", 32);
    await setRange("sample", 10);
    const bytes = [...readFileSync(path.join(PHOTOS, "logo.png"))];
    await page.evaluate((data) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(data)], "my logo.png", { type: "image/png" }));
      document.querySelector("header").dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, bytes);
    assert.match(await waitForStatus(/my logo\.png: .*done$/), /32 colours/);
    const result = await downloaded();
    assert.equal(result.name, "my logo-32c.png");
    assert.ok(result.bytes.equals(nativeConvert(path.join(PHOTOS, "logo.png"), [32, 10]).bytes));
    assert.equal(await page.textContent("#command"), "colornet-batch -c 32 --fast -s 10 'my logo.png'");
  });

  it("stays responsive while a large picture converts in its worker", async () => {
    await setRange("colors", 256);
    await setRange("sample", 15);
    await page.evaluate(() => {
      window.ticks = 0;
      window.ticker = setInterval(() => {
        if (/%$/.test(document.getElementById("status").textContent)) window.ticks += 1;
      }, 20);
    });
    await page.setInputFiles("#file", path.join(PHOTOS, "elephants_3840x2048.png"));
    assert.match(await waitForStatus(/elephants_3840x2048\.png: .*done$/), /elephants_3840x2048\.png: 256 colours/);
    const ticks = await page.evaluate(() => {
      clearInterval(window.ticker);
      return window.ticks;
    });
    // The page's own timer ran while the conversion was under way: the
    // work did not hold the page's thread.
    assert.ok(ticks >= 3, `${ticks} timer ticks during the conversion`);
    const { bytes } = await downloaded();
    assert.ok(bytes.equals(nativeConvert(path.join(PHOTOS, "elephants_3840x2048.png"), []).bytes));
  });

  it("with fast off again, converts with the quality preset and to a quality target, as the package does", async () => {
    const file = path.join(PHOTOS, "rocket.png");
    const input = new Uint8Array(readFileSync(file));
    await page.setInputFiles("#file", file);
    assert.match(await waitForStatus(/^rocket\.png: .*\(fast\), done$/), /256 colours/);
    await page.uncheck("#fast");
    assert.equal(await page.textContent("#sample-value"), "10");
    assert.equal(await page.textContent("#refine-value"), "8");
    assert.equal(await page.textContent("#command"), "colornet-batch -c 256 rocket.png");
    assert.match(await waitForStatus(/^rocket\.png: .*\(quality preset\), done$/), /256 colours/);
    const preset = await downloaded();
    assert.ok(preset.bytes.equals(await convert(input)), "the package's default bytes");
    assert.ok(!preset.bytes.equals(nativeConvert(file, []).bytes), "not the command's");

    await setRange("quality", 70);
    assert.equal(await page.textContent("#quality-value"), "70");
    const status = await waitForStatus(/^rocket\.png: .*\(quality preset, quality target 70\), done$/);
    const colours = Number(/(\d+) colours/.exec(status)[1]);
    assert.ok(colours < 256, status);
    assert.equal(await page.locator("#palette .swatch").count(), colours);
    const aimed = await downloaded();
    assert.ok(aimed.bytes.equals(await convert(input, { quality: [0, 70] })), "the package's bytes for the target");
    assert.equal(await page.textContent("#command"), "colornet-batch -c 256 -Q 70 rocket.png");
  });

  it("fetched nothing from elsewhere and raised no script error", () => {
    assert.ok(requests.some((url) => url.endsWith("/worker.js")), "the conversions run in the worker");
    const foreign = requests.filter((url) => !url.startsWith(origin) && !/^(blob|data):/.test(url));
    assert.deepEqual(foreign, []);
    assert.ok(requests.some((url) => url.endsWith("/colornet-wasm.js")), "the module came from the page's own server");
    assert.deepEqual(pageErrors, []);
  });
});
