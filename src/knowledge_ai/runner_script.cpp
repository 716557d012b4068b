/*
 * Holds the Python source of the OCR runner as a raw string, which the installer writes to
 * runner.py. The script loads PaddleOCR on the CPU through ONNX Runtime with the small detection
 * and recognition models. With --warmup it only reports success after loading them. Otherwise it
 * predicts on the one file it is given and prints one prefixed JSON line with one entry per page.
 * Recognized lines scoring below 0.35 are dropped, and wrong arguments exit with status 2.
 */
#include "knowledge_ai/runner_script.h"

namespace knowledge_ai {

// A page number is page_index plus one when that is an integer, otherwise the count of pages so
// far plus one; a text without a matching score is treated as scoring 1.0.
const std::string_view kRunnerScript = R"PY(import json
import os
import sys

os.environ.setdefault("PADDLE_PDX_MODEL_SOURCE", "BOS")
os.environ.setdefault("PADDLE_PDX_DISABLE_MODEL_SOURCE_CHECK", "True")

PREFIX = "TAVO_ZEDA_OCR_RESULT="
MIN_SCORE = 0.35


def emit(payload):
    print(PREFIX + json.dumps(payload, ensure_ascii=False), flush=True)


def page_text(data, pages):
    texts = data.get("rec_texts") or []
    scores = data.get("rec_scores") or []
    kept = []
    for index, text in enumerate(texts):
        text = str(text).strip()
        score = float(scores[index]) if index < len(scores) else 1.0
        if text and score >= MIN_SCORE:
            kept.append(text)
    page_index = data.get("page_index")
    number = page_index + 1 if isinstance(page_index, int) else len(pages) + 1
    return {"page": number, "text": "\n".join(kept)}


def main(args):
    from paddleocr import PaddleOCR

    engine = PaddleOCR(
        engine="onnxruntime",
        text_detection_model_name="PP-OCRv6_small_det",
        text_recognition_model_name="PP-OCRv6_small_rec",
        use_doc_orientation_classify=False,
        use_doc_unwarping=False,
        use_textline_orientation=False,
        device="cpu",
    )
    if args == ["--warmup"]:
        emit({"ok": True, "version": "PP-OCRv6-small"})
        return 0
    if len(args) != 1:
        print("usage: runner.py <image-or-pdf>", file=sys.stderr)
        return 2
    predict = getattr(engine, "predict_iter", None) or engine.predict
    pages = []
    for result in predict(args[0]):
        data = getattr(result, "json", result)
        if isinstance(data, dict) and isinstance(data.get("res"), dict):
            data = data["res"]
        pages.append(page_text(data, pages))
    emit({"ok": True, "pages": pages})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
)PY";

}  // namespace knowledge_ai
