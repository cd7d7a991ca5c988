// The themes: every one sets the same colour tokens as CSS custom
// properties on the document; "system" follows the system's light or dark
// preference while it is chosen.
import { pageStorage } from "../setup/ui";

export const THEME_KEY = "tavrine_theme";

interface Palette {
  bg: string;
  panel: string;
  panel2: string;
  border: string;
  text: string;
  muted: string;
  accent: string;
  accent2: string;
  contrast: string;
  red: string;
  codeBg: string;
  codeText: string;
  light?: boolean;
}

const dark = (p: Omit<Palette, "codeText" | "contrast"> & Partial<Palette>): Palette => ({ codeText: p.text, contrast: p.bg, ...p });

const SYSTEM_DARK = dark({
  bg: "#1b1c1f", panel: "#232428", panel2: "#2c2d32", border: "#3b3d44", text: "#e8eaed", muted: "#9aa0a6",
  accent: "#8ab4f8", accent2: "#c58af9", red: "#f28b82", codeBg: "#141518",
});
const SYSTEM_LIGHT: Palette = {
  bg: "#f7f7f5", panel: "#ffffff", panel2: "#efefec", border: "#d9d9d4", text: "#1f2328", muted: "#5b6068",
  accent: "#2563eb", accent2: "#7c3aed", contrast: "#ffffff", red: "#dc2626", codeBg: "#f0f0ed", codeText: "#1f2328", light: true,
};

// id → [name, palette] in menu order; null: the system's preference.
export const THEMES: ReadonlyArray<readonly [string, string, Palette | null]> = [
  ["orng", "Orange", dark({ bg: "#15110d", panel: "#1d1813", panel2: "#272019", border: "#3a3128", text: "#f2ece3", muted: "#a99d8c", accent: "#f6821f", accent2: "#fbad41", red: "#f85149", codeBg: "#0f0c09" })],
  ["system", "System", null],
  ["tokyonight", "Tokyonight", dark({ bg: "#1a1b26", panel: "#1f2335", panel2: "#24283b", border: "#3b4261", text: "#c0caf5", muted: "#737aa2", accent: "#7aa2f7", accent2: "#bb9af7", red: "#f7768e", codeBg: "#16161e" })],
  ["everforest", "Everforest", dark({ bg: "#2d353b", panel: "#343f44", panel2: "#3d484d", border: "#475258", text: "#d3c6aa", muted: "#859289", accent: "#a7c080", accent2: "#83c092", red: "#e67e80", codeBg: "#232a2e" })],
  ["ayu", "Ayu", dark({ bg: "#0b0e14", panel: "#0f131a", panel2: "#131721", border: "#1f2430", text: "#bfbdb6", muted: "#6c7380", accent: "#e6b450", accent2: "#39bae6", red: "#f07178", codeBg: "#07090d" })],
  ["catppuccin", "Catppuccin", dark({ bg: "#1e1e2e", panel: "#181825", panel2: "#313244", border: "#45475a", text: "#cdd6f4", muted: "#a6adc8", accent: "#cba6f7", accent2: "#89b4fa", red: "#f38ba8", codeBg: "#11111b" })],
  ["catppuccin-macchiato", "Catppuccin Macchiato", dark({ bg: "#24273a", panel: "#1e2030", panel2: "#363a4f", border: "#494d64", text: "#cad3f5", muted: "#a5adcb", accent: "#c6a0f6", accent2: "#8aadf4", red: "#ed8796", codeBg: "#181926" })],
  ["gruvbox", "Gruvbox", dark({ bg: "#282828", panel: "#32302f", panel2: "#3c3836", border: "#504945", text: "#ebdbb2", muted: "#a89984", accent: "#fe8019", accent2: "#fabd2f", red: "#fb4934", codeBg: "#1d2021" })],
  ["kanagawa", "Kanagawa", dark({ bg: "#1f1f28", panel: "#2a2a37", panel2: "#363646", border: "#54546d", text: "#dcd7ba", muted: "#727169", accent: "#7e9cd8", accent2: "#957fb8", red: "#e82424", codeBg: "#16161d" })],
  ["nord", "Nord", dark({ bg: "#2e3440", panel: "#3b4252", panel2: "#434c5e", border: "#4c566a", text: "#eceff4", muted: "#a3acbd", accent: "#88c0d0", accent2: "#81a1c1", red: "#bf616a", codeBg: "#242933" })],
  ["matrix", "Matrix", dark({ bg: "#000000", panel: "#031003", panel2: "#081a08", border: "#0f3d0f", text: "#00ff41", muted: "#00a32a", accent: "#00ff41", accent2: "#39ff14", red: "#ff3b3b", codeBg: "#010801" })],
  ["one-dark", "One Dark", dark({ bg: "#282c34", panel: "#21252b", panel2: "#2c313a", border: "#3e4451", text: "#abb2bf", muted: "#7f8896", accent: "#61afef", accent2: "#c678dd", red: "#e06c75", codeBg: "#1e2127" })],
];

export function themeId(id: string | null | undefined): string {
  return THEMES.some(([known]) => known === id) ? (id as string) : THEMES[0]![0];
}

function rgb(hex: string): string {
  const n = Number.parseInt(hex.slice(1), 16);
  return `${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}`;
}

const systemDark = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
let current = themeId(null);

function paint(): void {
  const entry = THEMES.find(([id]) => id === current)!;
  const p = entry[2] ?? (systemDark && !systemDark.matches ? SYSTEM_LIGHT : SYSTEM_DARK);
  const tokens: Record<string, string> = {
    "--bg": p.bg,
    "--bg-glow": `rgba(${rgb(p.accent)}, 0.10)`,
    "--panel": p.panel,
    "--panel-2": p.panel2,
    "--panel-glass": `rgba(${rgb(p.panel)}, 0.88)`,
    "--rail-bg": p.panel,
    "--footer-bg": p.bg,
    "--border": p.border,
    "--text": p.text,
    "--muted": p.muted,
    "--accent": p.accent,
    "--accent-rgb": rgb(p.accent),
    "--accent-2": p.accent2,
    "--accent-2-rgb": rgb(p.accent2),
    "--accent-contrast": p.contrast,
    "--red": p.red,
    "--red-rgb": rgb(p.red),
    "--code-bg": p.codeBg,
    "--code-text": p.codeText,
    "--green": "#3fb76b",
    "--amber": "#d29922",
  };
  const style = document.documentElement.style;
  for (const [name, value] of Object.entries(tokens)) style.setProperty(name, value);
  style.colorScheme = p.light ? "light" : "dark";
  document.documentElement.dataset.theme = current;
  document.documentElement.dataset.scheme = p.light ? "light" : "dark";
}

systemDark?.addEventListener("change", () => {
  if (current === "system") paint();
});

// Sets the theme (an unknown id means the first), stores it unless told not
// to, and updates every theme selector on the page.
export function applyTheme(id: string, { persist = true }: { persist?: boolean } = {}): void {
  current = themeId(id);
  paint();
  if (persist) pageStorage.set(THEME_KEY, current);
  for (const select of document.querySelectorAll<HTMLSelectElement>("select.theme-select")) select.value = current;
}

export function applyStoredTheme(): void {
  applyTheme(pageStorage.get(THEME_KEY) ?? "", { persist: false });
}

export function currentTheme(): string {
  return current;
}
