import { Construction } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { EmptyState } from "../components/Display";

/** Until the wizard's steps are built it only lets the user through to the application. */
export function SetupWizard({ onComplete }: { onComplete: () => Promise<void> | void }) {
  const { t } = useTranslation("wizard");
  const [busy, setBusy] = useState(false);
  return (
    <div className="setup-wizard">
      <div className="setup-wizard-card">
        <h1 className="setup-wizard-title">{t("title")}</h1>
        <EmptyState icon={Construction} title={t("notAvailableYet", { ns: "common" })} />
        <div className="setup-wizard-actions">
          <Button
            disabled={busy}
            onClick={async () => {
              setBusy(true);
              await onComplete();
            }}
          >
            {t("finish")}
          </Button>
        </div>
      </div>
    </div>
  );
}
