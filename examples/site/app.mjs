// The demo page's self-check: it proves the module ran, the stylesheets applied, the SVGs
// decoded and data.json arrived, and shows the result both as ticks and as JSON.
const EXPECTED_BACKGROUND = "rgb(244, 241, 234)";

function imageLoaded(img) {
  if (img.complete) return Promise.resolve();
  return new Promise((resolve) => {
    img.addEventListener("load", resolve, { once: true });
    img.addEventListener("error", resolve, { once: true });
  });
}

async function fetchJson(url) {
  try {
    const response = await fetch(url);
    if (!response.ok) return { error: `HTTP ${response.status}` };
    return { contentType: response.headers.get("Content-Type"), value: await response.json() };
  } catch (err) {
    return { error: String(err) };
  }
}

function showFacts(facts) {
  const list = document.getElementById("facts");
  list.replaceChildren(
    ...facts.map((text) => {
      const item = document.createElement("li");
      item.textContent = text;
      return item;
    }),
  );
}

async function main() {
  const logo = document.getElementById("logo");
  const badge = document.getElementById("badge");
  const [, , data] = await Promise.all([
    imageLoaded(logo),
    imageLoaded(badge),
    fetchJson("data.json"),
  ]);
  // Set only by comment.css, the stylesheet whose first bytes are "<!--".
  const commentSheet = getComputedStyle(document.documentElement)
    .getPropertyValue("--comment-sheet")
    .trim();

  const background = getComputedStyle(document.body).backgroundColor;
  const results = {
    moduleRan: true,
    cssApplied: background === EXPECTED_BACKGROUND,
    bodyBackground: background,
    svgWidth: logo.naturalWidth,
    svgLoaded: logo.naturalWidth > 0,
    jsonLoaded: data.value !== undefined,
    commentCssApplied: commentSheet === "applied",
    commentSvgWidth: badge.naturalWidth,
    commentSvgLoaded: badge.naturalWidth > 0,
    jsonContentType: data.contentType ?? null,
    json: data.value ?? null,
  };
  if (data.error) results.jsonError = data.error;
  if (Array.isArray(data.value?.facts)) showFacts(data.value.facts);

  for (const item of document.querySelectorAll("#checks li")) {
    item.classList.add(results[item.dataset.check] ? "ok" : "bad");
  }
  const out = document.getElementById("results");
  out.textContent = JSON.stringify(results, null, 2);
  out.dataset.done = "true";
}

main();
