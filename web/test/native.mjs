// The native colornet command, run on a copy of a picture in a scratch
// folder: its output bytes, or null with its error line when it refused.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

export const TOOL = process.env.COLORNET_TOOL;
export const SHARED = process.env.COLORNET_SHARED_DIR;

export function nativeConvert(input, args = []) {
  const scratch = mkdtempSync(path.join(tmpdir(), "colornet-web-"));
  try {
    copyFileSync(input, path.join(scratch, "in.png"));
    try {
      execFileSync(TOOL, ["in.png", ...args.map(String)], { cwd: scratch, stdio: "pipe" });
    } catch (failure) {
      return { bytes: null, console: String(failure.stdout) };
    }
    const written = readdirSync(scratch).filter((name) => name !== "in.png");
    if (written.length !== 1) throw new Error(`colornet wrote ${written.join(", ") || "nothing"}`);
    return { bytes: readFileSync(path.join(scratch, written[0])), console: "" };
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}
