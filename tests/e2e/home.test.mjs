// The home page against the running service in demo mode.
import { after, before, test } from "node:test";
import { launchBrowser, startNimbrel, withPage } from "./harness.mjs";

let server;
let browser;

before(async () => {
  server = await startNimbrel();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test("home page lists the demo drive's entries", async () => {
  await withPage(browser, server, "home", async (page) => {
    await page.goto(server.baseUrl + "/");
    const list = page.getByTestId("file-list");
    await list.getByRole("link", { name: "照片" }).waitFor({ timeout: 10000 });
    await list.getByText("示例文档.txt", { exact: true }).waitFor({ timeout: 10000 });
  });
});
